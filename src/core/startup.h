// Reading config.json and starting the server.
#pragma once

#include <cstddef>
#include <string>

#include "core/config.h"

struct Server;

// The game host's transport limits.
constexpr size_t HOST_PEER_LIMIT = 64;
constexpr size_t HOST_CHANNELS = 2;

// The entry point's work: reads the settings file, starts the server and
// returns the process status (0 after a normal shutdown, -1 for a missing
// required setting).
int run_from_config(const std::string& path);

// Start-up, the server loop and the shutdown. Returns after a normal
// shutdown; a start-up failure ends the process with status 1.
void server_start(Server& server, Config config);
