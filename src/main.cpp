/*
 * Turns the command line into options and hands them to run_server(), whose result is the exit
 * status; options that fail to parse give 2, help gives 0.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "core/options.h"
#include "run/startup.h"

int main(int argc, char** argv) {
    std::string error;
    std::optional<Options> options = parse_options(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!options) {
        std::fprintf(stderr, "tessark: %s\n%s", error.c_str(), OPTIONS_USAGE);
        return 2;
    }
    if (options->help) {
        std::fputs(OPTIONS_USAGE, stdout);
        return 0;
    }
    return run_server(*options);
}
