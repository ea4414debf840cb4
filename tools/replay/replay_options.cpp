/*
 * Turns the command line into either a filled set of options, a request for help or one error
 * text. A single pass takes the arguments in order and checks each value as it is met; rules that
 * span several options wait until the pass is over, since options may come in any order. The first
 * problem ends the parse, and the options are handed over only once the last check has passed.
 */
#include "replay_options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace {

// The digit check comes first because strtoul itself would accept leading spaces and a sign. Ten
// characters at most keeps the value within 64 bits; where unsigned long is shorter, strtoul
// saturates and the small limits used here still refuse it.
bool whole_number(const std::string& text, unsigned long max, unsigned long& out) {
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    out = std::strtoul(text.c_str(), nullptr, 10);
    return out <= max;
}

bool real_number(const std::string& text, double& out) {
    if (text.empty()) return false;
    // strtod reports a range error through errno but never clears it, so an older error would
    // otherwise refuse a good number.
    errno = 0;
    char* end = nullptr;
    out = std::strtod(text.c_str(), &end);
    // The end check refuses trailing text such as 1.5x, and isfinite refuses the words inf and
    // nan, which strtod parses without an error.
    return errno == 0 && end && *end == '\0' && std::isfinite(out);
}

}  // namespace

ParsedReplayOptions parse_replay_options(const std::vector<std::string>& args) {
    ParsedReplayOptions parsed;
    ReplayOptions o;
    // Returns a copy of parsed with the error set and options still empty, so a caller can tell
    // failure by either.
    auto fail = [&](std::string why) {
        parsed.error = std::move(why);
        return parsed;
    };
    // Remembers that an option was named, which its value cannot show: --speed 1 without --serve
    // is refused although 1 is the default.
    bool speed_given = false, from_given = false, address_given = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            parsed.help = true;
            return parsed;
        }
        const bool takes_value = a == "--serve" || a == "--speed" || a == "--from" || a == "--address" ||
                                 a == "--heatmap" || a == "--viewers";
        // Checked once here so that args[++i] in the branches below stays in range.
        if (takes_value && i + 1 >= args.size()) return fail(a + " needs a value");
        if (a == "--serve") {
            unsigned long port = 0;
            if (!whole_number(args[++i], 65535, port) || port == 0) return fail("--serve takes a port, 1 to 65535");
            o.serve = true;
            o.serving.port = uint16_t(port);
        } else if (a == "--speed") {
            double speed = 0;
            if (!real_number(args[++i], speed) || !(speed > 0.0) || speed > 1000.0)
                return fail("--speed takes a factor above 0, at most 1000");
            o.serving.speed = speed;
            speed_given = true;
        } else if (a == "--from") {
            double seconds = 0;
            // The upper limit keeps the milliseconds within 32 bits: 4,294,967 seconds is
            // 4,294,967,000 ms, and the type holds up to 4,294,967,295.
            if (!real_number(args[++i], seconds) || seconds < 0.0 || seconds > 4294967.0)
                return fail("--from takes a time in seconds");
            o.serving.from_ms = uint32_t(std::llround(seconds * 1000.0));
            from_given = true;
        } else if (a == "--address") {
            // Taken as text; serve_recording turns it into an address and reports one that does
            // not parse.
            o.serving.address = args[++i];
            address_given = true;
        } else if (a == "--viewers") {
            unsigned long n = 0;
            if (!whole_number(args[++i], 64, n) || n == 0) return fail("--viewers takes a number, 1 to 64");
            o.serving.max_viewers = n;
        } else if (a == "--heatmap") {
            o.heatmap_path = args[++i];
            if (o.heatmap_path.empty()) return fail("--heatmap needs a file name");
        } else if (!a.empty() && a[0] == '-') {
            return fail("unknown option " + a);
        } else if (o.path.empty()) {
            o.path = a;
        } else {
            return fail("one recording at a time");
        }
    }
    if (o.path.empty()) return fail("name the recording to read");
    if (o.serve && !o.heatmap_path.empty()) return fail("--serve and --heatmap do not go together");
    if (!o.serve && (speed_given || from_given || address_given))
        return fail("--speed, --from and --address are options of --serve");
    o.serving.path = o.path;
    parsed.options = std::move(o);
    return parsed;
}

// The limits and defaults are written out by hand, so a change to the parser or to the initial
// values in ServeOptions has to be repeated here.
std::string replay_usage() {
    return "Usage: tessark-replay [options] FILE\n"
           "\n"
           "Reads a match recording that the server wrote. Without options, prints\n"
           "a summary: the map, the mode, the duration, the score as it changed,\n"
           "kills, captures, chat, joins and leaves, each with its time. A file cut\n"
           "short is summarised up to its cut.\n"
           "\n"
           "Options:\n"
           "  --heatmap OUT.png  draw the map from above with the deaths (red) and\n"
           "                     the blocks built (yellow) and taken (cyan) on it\n"
           "  --serve PORT       play the recording to game clients that join on this\n"
           "                     UDP port, each as a spectator with its own playback;\n"
           "                     runs until Ctrl-C or the end of standard input\n"
           "  --speed X          with --serve: play X times as fast (default 1)\n"
           "  --from SECONDS     with --serve: start at the last keyframe at or before\n"
           "                     this time (default: the start)\n"
           "  --address IP       with --serve: the address to listen on\n"
           "                     (default 127.0.0.1: this machine only)\n"
           "  --viewers N        with --serve: viewers at once, at most (default 16)\n"
           "  --help             this text\n";
}
