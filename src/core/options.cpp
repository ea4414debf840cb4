/*
 * Walks the arguments once from left to right, filling an Options that starts from its defaults,
 * and gives up at the first argument it can't use, so error is written only when nullopt is
 * returned.
 */
#include "core/options.h"

const char* const OPTIONS_USAGE =
    "Usage: tessark [options]\n"
    "Runs the game server in the current folder, reading config.json there, with an\n"
    "operator console on standard input (end of input stops the server).\n"
    "\n"
    "  --service        no console: standard input is not read; SIGTERM or SIGINT\n"
    "                   stops the server in order and SIGHUP reloads the settings file\n"
    "                   (for service managers, containers)\n"
    "  --dir DIR        run in DIR: maps, Bans.json and the settings file are found there\n"
    "  --config FILE    the settings file (default config.json, relative to the folder)\n"
    "  --help           this text\n";

std::optional<Options> parse_options(const std::vector<std::string>& args, std::string& error) {
    Options options;
    for (size_t i = 0; i < args.size(); ++i) {
        // Captures i by reference, so taking a value from the next argument also moves the loop
        // past it.
        const std::string& arg = args[i];
        // "--dir DIR" and "--dir=DIR" alike.
        auto value = [&](const char* name, std::string& out) {
            const std::string prefix = std::string(name) + "=";
            if (arg.compare(0, prefix.size(), prefix) == 0) {
                out = arg.substr(prefix.size());
            } else if (i + 1 < args.size()) {
                // Taken whatever it looks like: "--dir --service" makes "--service" the folder and
                // leaves service false.
                out = args[++i];
            } else {
                error = std::string(name) + " needs a value";
                return false;
            }
            // Catches both "--dir=" and an empty argument after "--dir".
            if (out.empty()) {
                error = std::string(name) + " needs a value";
                return false;
            }
            return true;
        };
        auto is = [&](const char* name) {
            const size_t n = std::char_traits<char>::length(name);
            // The name must end the argument or be followed by '=', so "--dir=maps" matches
            // "--dir" but "--directory" does not.
            return arg.compare(0, n, name) == 0 && (arg.size() == n || arg[n] == '=');
        };
        if (arg == "--help" || arg == "-h") {
            // Parsing goes on, so a bad option after --help still returns nullopt.
            options.help = true;
        } else if (arg == "--service") {
            options.service = true;
        } else if (is("--dir")) {
            if (!value("--dir", options.dir)) return std::nullopt;
        } else if (is("--config")) {
            if (!value("--config", options.config)) return std::nullopt;
        } else {
            error = "unknown option " + arg;
            return std::nullopt;
        }
    }
    return options;
}
