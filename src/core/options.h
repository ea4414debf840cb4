// The server's command line: how it runs, in which folder and from which
// settings file. With no option it runs as it always has: a console on
// standard input, config.json in the current folder.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct Options {
    // No console: standard input is not read; SIGTERM and SIGINT stop the
    // server, SIGHUP reloads the settings file.
    bool service = false;
    bool help = false;
    // Entered before anything is read; empty keeps the current folder. Maps,
    // Bans.json and a relative settings path are all found from there.
    std::string dir;
    std::string config = "config.json";
};

// The --help text.
extern const char* const OPTIONS_USAGE;

// Reads the arguments after the program name. nullopt on an unknown option or
// a missing value, with the reason in error.
std::optional<Options> parse_options(const std::vector<std::string>& args, std::string& error);
