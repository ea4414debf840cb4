// tessark-bot: the operators' load tool. Connects bots to a server, plays by
// the given mix for the given time and prints what the players saw.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "fleet.h"
#include "options.h"
#include "report.h"

namespace {

std::atomic<bool> stop_requested{false};

void on_signal(int) { stop_requested.store(true); }

bool write_json(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text << '\n';
    out.close();
    return bool(out);
}

}  // namespace

int main(int argc, char** argv) {
    const ParsedOptions parsed = parse_options(std::vector<std::string>(argv + 1, argv + argc));
    if (parsed.help) {
        std::fputs(usage_text().c_str(), stdout);
        return 0;
    }
    if (!parsed.options) {
        std::fprintf(stderr, "tessark-bot: %s\n(tessark-bot --help explains the options)\n", parsed.error.c_str());
        return 2;
    }
    const BotOptions& options = *parsed.options;

    // Ctrl+C ends the run early; the summary still comes.
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGPIPE, SIG_IGN);

    Fleet fleet(options);
    const RunInfo run = fleet.run(stop_requested, options.quiet ? nullptr : stderr);
    const std::vector<BotReport> bots = fleet.reports();
    print_summary(stdout, run, bots);
    std::fflush(stdout);

    int status = 0;
    if (!options.json_path.empty() && !write_json(options.json_path, summary_json(run, bots).dump(2))) {
        std::fprintf(stderr, "tessark-bot: cannot write %s\n", options.json_path.c_str());
        status = 1;
    }
    bool anyone_joined = false;
    for (const auto& b : bots) anyone_joined = anyone_joined || b.joined();
    if (!anyone_joined) {
        std::fprintf(stderr, "tessark-bot: no bot got into the game\n");
        status = 1;
    }
    return status;
}
