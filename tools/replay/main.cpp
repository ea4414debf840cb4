// tessark-replay: reads a match recording. Prints its summary, draws its
// heat map, or plays it to game clients that join as spectators.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "heatmap.h"
#include "png_file.h"
#include "replay_options.h"
#include "scan.h"
#include "serve.h"
#include "summary.h"

namespace {

std::atomic<bool> stop_requested{false};

void on_signal(int) { stop_requested.store(true); }

}  // namespace

int main(int argc, char** argv) {
    const ParsedReplayOptions parsed = parse_replay_options(std::vector<std::string>(argv + 1, argv + argc));
    if (parsed.help) {
        std::fputs(replay_usage().c_str(), stdout);
        return 0;
    }
    if (!parsed.options) {
        std::fprintf(stderr, "tessark-replay: %s\n(tessark-replay --help explains the options)\n",
                     parsed.error.c_str());
        return 2;
    }
    const ReplayOptions& options = *parsed.options;

    if (options.serve) {
        std::signal(SIGINT, on_signal);
        std::signal(SIGTERM, on_signal);
        std::signal(SIGPIPE, SIG_IGN);
        return serve_recording(options.serving, stop_requested);
    }

    RecordingScan scan;
    std::string error;
    if (!scan_recording(options.path, scan, error, !options.heatmap_path.empty())) {
        std::fprintf(stderr, "tessark-replay: %s: %s\n", options.path.c_str(), error.c_str());
        return 1;
    }
    if (!options.heatmap_path.empty()) {
        if (!scan.have_map) {
            std::fprintf(stderr, "tessark-replay: %s: the recording holds no world to draw\n", options.path.c_str());
            return 1;
        }
        if (!write_png(options.heatmap_path, render_heatmap(scan), error)) {
            std::fprintf(stderr, "tessark-replay: %s\n", error.c_str());
            return 1;
        }
        std::printf(
            "Wrote %s: %u x %u, %zu deaths and %zu block changes drawn\n", options.heatmap_path.c_str(),
            unsigned(scan.size_x), unsigned(scan.size_y),
            size_t(std::count_if(scan.events.begin(), scan.events.end(),
                                 [](const MatchEvent& e) { return e.kind == MatchEvent::Kind::Kill && e.where; })),
            scan.changes.size());
        return 0;
    }
    std::fputs(summary_text(options.path, scan).c_str(), stdout);
    return 0;
}
