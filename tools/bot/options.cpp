#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace {

// Accepts text only if the number reaches to its end and lies within lo and hi, both included:
// "80" passes, "80x" and "abc" do not. As strtol does, it lets leading spaces and a plus sign
// through.
bool parse_whole(const std::string& text, long lo, long hi, long& out) {
    if (text.empty() || text.size() > 18) return false;
    // strtol sets errno on overflow but does not clear it on success, so a value left from an
    // earlier call would look like a failure.
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (errno || *end || v < lo || v > hi) return false;
    out = v;
    return true;
}

bool parse_real(const std::string& text, double lo, double hi, double& out) {
    if (text.empty() || text.size() > 32) return false;
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // strtod also reads "inf" and "nan". NaN compares false with both limits and would pass the
    // range test, so isfinite has to turn it away.
    if (errno || *end || !std::isfinite(v) || v < lo || v > hi) return false;
    out = v;
    return true;
}

std::vector<std::string> split(const std::string& text, char by) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, by)) parts.push_back(part);
    // getline reports no empty part after a final separator, so it is added here. "512,512,64,"
    // thus gives four parts and is refused as a map size, and "walk=1," ends in an empty action
    // name.
    if (!text.empty() && text.back() == by) parts.emplace_back();
    return parts;
}

}  // namespace

std::optional<Mix> parse_mix(const std::string& text, std::string& error) {
    // All weights start at 0, which is how actions left out of the list get theirs.
    // "walk=1,turn=0.5" gives 1, 0.5 and seven zeros.
    Mix mix{};
    if (text == "none") return mix;
    if (text.empty()) {
        error = "--mix needs name=weight pairs, or none";
        return std::nullopt;
    }
    std::array<bool, ACTION_COUNT> seen{};
    for (const std::string& pair : split(text, ',')) {
        const size_t eq = pair.find('=');
        // Without an equals sign eq is npos and the whole pair becomes the name, so "walk" alone
        // is recognised and then refused for its missing weight.
        const std::string name = pair.substr(0, eq);
        size_t k = 0;
        while (k < ACTION_COUNT && name != ACTION_NAMES[k]) ++k;
        if (k == ACTION_COUNT) {
            error = "--mix: unknown action \"" + name + "\"";
            return std::nullopt;
        }
        // A repeated action is an error; neither weight silently wins.
        if (seen[k]) {
            error = "--mix: " + name + " given twice";
            return std::nullopt;
        }
        seen[k] = true;
        // The npos test has to come first: npos + 1 wraps to 0, and parse_real would then be given
        // the name itself.
        if (eq == std::string::npos || !parse_real(pair.substr(eq + 1), 0.0, 1000.0, mix[k])) {
            error = "--mix: " + name + " needs a weight from 0 to 1000";
            return std::nullopt;
        }
    }
    return mix;
}

// Writes the form that parse_mix reads, with every action listed, also those with weight 0. The
// stream's default precision keeps six significant digits, so 0.1234567 comes out as 0.123457.
std::string mix_text(const Mix& mix) {
    std::ostringstream out;
    for (size_t k = 0; k < ACTION_COUNT; ++k) out << (k ? "," : "") << ACTION_NAMES[k] << "=" << mix[k];
    return out.str();
}

ParsedOptions parse_options(const std::vector<std::string>& args) {
    ParsedOptions result;
    BotOptions o;
    auto fail = [&](std::string why) {
        result.error = std::move(why);
        return result;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i], value;
        bool inline_value = false;
        if (arg.rfind("--", 0) == 0) {
            const size_t eq = arg.find('=');
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
                inline_value = true;
            }
        }
        auto take = [&]() -> bool {
            if (inline_value) return true;
            if (i + 1 >= args.size()) return false;
            value = args[++i];
            return true;
        };
        long whole = 0;
        if (arg == "--help" || arg == "-h") {
            result.help = true;
            return result;
        } else if (arg == "--quiet") {
            if (inline_value) return fail("--quiet takes no value");
            o.quiet = true;
        } else if (arg == "--host") {
            if (!take() || value.empty()) return fail("--host needs an address");
            o.host = value;
        } else if (arg == "--port") {
            if (!take() || !parse_whole(value, 1, 65535, whole)) return fail("--port needs a number from 1 to 65535");
            o.port = uint16_t(whole);
        } else if (arg == "--bots") {
            if (!take() || !parse_whole(value, 1, MAX_BOTS, whole))
                return fail("--bots needs a number from 1 to " + std::to_string(MAX_BOTS));
            o.bots = int(whole);
        } else if (arg == "--seconds") {
            if (!take() || !parse_real(value, 0.1, MAX_SECONDS, o.seconds))
                return fail("--seconds needs a time from 0.1 to 3600");
        } else if (arg == "--join-every") {
            if (!take() || !parse_real(value, 0.0, MAX_SECONDS, o.join_every) ||
                (o.join_every > 0.0 && o.join_every < 0.1))
                return fail("--join-every needs 0 (off) or a time from 0.1 to 3600");
        } else if (arg == "--warmup") {
            if (!take() || !parse_real(value, 0.0, MAX_SECONDS, o.warmup))
                return fail("--warmup needs a time from 0 to 3600");
        } else if (arg == "--report-rate") {
            if (!take() || !parse_real(value, 0.0, MAX_REPORT_RATE, o.report_rate) ||
                (o.report_rate > 0.0 && o.report_rate < 1.0))
                return fail("--report-rate needs 0 (a position every 250 ms) or 1 to 240 a second");
        } else if (arg == "--mix") {
            if (!take()) return fail("--mix needs name=weight pairs, or none");
            std::string error;
            auto mix = parse_mix(value, error);
            if (!mix) return fail(error);
            o.mix = *mix;
        } else if (arg == "--json") {
            if (!take() || value.empty()) return fail("--json needs a file name");
            o.json_path = value;
        } else if (arg == "--seed") {
            if (!take() || !parse_whole(value, 0, UINT32_MAX, whole)) return fail("--seed needs a number");
            o.seed = uint32_t(whole);
        } else if (arg == "--map-size") {
            auto parts = take() ? split(value, ',') : std::vector<std::string>{};
            long x = 0, y = 0, z = 0;
            if (parts.size() != 3 || !parse_whole(parts[0], 1, 4096, x) || !parse_whole(parts[1], 1, 4096, y) ||
                !parse_whole(parts[2], 1, 255, z))
                return fail("--map-size needs X,Y,Z (X and Y up to 4096, Z up to 255)");
            o.map_x = uint16_t(x);
            o.map_y = uint16_t(y);
            o.map_z = uint16_t(z);
        } else {
            return fail("unknown option " + args[i]);
        }
    }
    if (o.warmup >= o.seconds) return fail("--warmup must be shorter than --seconds");
    result.options = o;
    return result;
}

std::string usage_text() {
    BotOptions d;
    std::ostringstream out;
    out << "Usage: tessark-bot [options]\n"
           "Connects bots to a game server, has each complete the join (map downloaded and\n"
           "decoded) and play for a while, then prints what the server's players saw. It speaks\n"
           "only the public game protocol, as any client does. Point it only at a server you run.\n"
           "\n"
           "  --host ADDRESS     server address (default "
        << d.host
        << ")\n"
           "  --port N           server port (default "
        << d.port
        << ")\n"
           "  --bots N           bots playing, 1 to "
        << MAX_BOTS << " (default " << d.bots
        << "); the server has 32 slots,\n"
           "                     so more than 32 shows its refusals\n"
           "  --seconds T        how long they play (default "
        << d.seconds
        << ")\n"
           "  --mix LIST         what they do, as weights, e.g. walk=1,turn=1,build=1; actions\n"
           "                     left out get 0, \"none\" has them only join and watch. Actions:\n"
           "                       walk     hold movement keys (forward, strafe, jump, sprint)\n"
           "                       turn     look somewhere else\n"
           "                       build    place a block or a short line within reach\n"
           "                       dig      spade hit or spade dig within reach\n"
           "                       shoot    fire the rifle, aimed at the nearest enemy, with a hit report\n"
           "                       grenade  throw one\n"
           "                       chat     a global or team line\n"
           "                       team     change to the other team (the server kills and respawns)\n"
           "                       rejoin   leave and connect again\n"
           "                     (default "
        << mix_text(d.mix)
        << ")\n"
           "  --join-every S     besides the bots, one more bot connects every S seconds, plays\n"
           "                     and leaves just before the next one is due (e.g. --bots 31 --join-every 2)\n"
           "  --warmup S         leave the WorldUpdate gaps of the first S seconds out of the\n"
           "                     summary, e.g. while the first bots join (default 0)\n"
           "  --report-rate N    report position and orientation N times a second, as a\n"
           "                     client does every frame (e.g. 60); 0: a position every 250 ms\n"
           "                     (default 0)\n"
           "  --json FILE        also write the summary as JSON to FILE\n"
           "  --quiet            no progress lines\n"
           "  --seed N           seed of the bots' random choices (default "
        << d.seed
        << ")\n"
           "  --map-size X,Y,Z   size of the server's world, needed to decode it (default "
        << d.map_x << "," << d.map_y << "," << d.map_z
        << ")\n"
           "  --help             this text\n"
           "\n"
           "Walking bots report positions from the server's own movement rules, so a correction\n"
           "(the server sending a bot back) means the two disagreed. Building and digging keep to\n"
           "the reach, the timing and the block stock the server allows.\n"
           "\n"
           "While it runs, one progress line a second goes to standard error: bots in the game,\n"
           "packets and bytes per second both ways. At the end the summary goes to standard\n"
           "output:\n"
           "  join time        connect to map decoded (min, median, p99, max), each join and\n"
           "                   rejoin, with the bot's own inflate and decode (also shown on its\n"
           "                   own) but not its wait for a free decoder\n"
           "  WorldUpdate gap  time between successive WorldUpdate packets at each bot, over\n"
           "                   all bots and for the worst one\n"
           "  bytes/s/bot      game bytes received and sent, and datagram bytes on the wire,\n"
           "                   per second connected, of each bot that got into the game\n"
           "  datagrams in/s   datagrams received from the server a second while playing\n"
           "                   after the warm-up (the map's transfer left out), of each bot\n"
           "  corrections      position corrections the server sent; the drift is how far the\n"
           "                   server's position of a bot came from the bot's own\n"
           "  refusals         connections the server ended before the bot was in the game,\n"
           "                   with the reason; disconnects: those it ended afterwards\n"
           "  sent             what the bots did, and how many builds and digs the server relayed\n"
           "The tool's longest pass over its bots is shown too: a long one would delay what it\n"
           "measures.\n"
           "\n"
           "Exit status: 0 when the run ended (refusals included), 1 when no bot got into the\n"
           "game, 2 for a bad command line.\n";
    return out.str();
}
