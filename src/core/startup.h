// Reading config.json and starting the server.
#pragma once

#include <string>

// The entry point's work: reads the settings file, starts the server and
// returns the process status (0 after a normal shutdown, -1 for a missing
// required setting).
int run_from_config(const std::string& path);
