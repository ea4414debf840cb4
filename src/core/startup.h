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

// Ends the process with the given status: the one way out for the failures
// that must stop the server at once (start-up, a map that cannot be opened,
// spawn boxes outside the map, a ban list that can be neither read nor
// created). Exit handlers run, so the terminal and ENet are put back.
[[noreturn]] void fatal_exit(int status);

// Start-up, the server loop and the shutdown. Returns after a normal
// shutdown; a start-up failure ends the process with status 1.
void server_start(Server& server, Config config);
