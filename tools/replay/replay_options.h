// The command line of tessark-replay.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "serve.h"

struct ReplayOptions {
    std::string path;
    std::string heatmap_path;  // --heatmap: draw instead of summarising
    bool serve = false;
    ServeOptions serving;
};

struct ParsedReplayOptions {
    bool help = false;
    std::optional<ReplayOptions> options;
    std::string error;
};

ParsedReplayOptions parse_replay_options(const std::vector<std::string>& args);
std::string replay_usage();
