// Reading config.json and starting the server.
#pragma once

#include <cstddef>
#include <string>

#include "core/config.h"

struct Server;

// The game host's transport limits.
constexpr size_t HOST_PEER_LIMIT = 64;
constexpr size_t HOST_CHANNELS = 2;

struct Options;

// The entry point's work: enters the folder the options name (status 1 when it
// cannot), then runs from the settings file as below.
int run_server(const Options& options);
// Reads the settings file, starts the server and returns the process status
// (0 after a normal shutdown, 1 for a setting refused by check_config or
// after a shutdown that a world reset caused because it could not build a
// world, -1 for a missing required setting).
int run_from_config(const std::string& path, bool service_mode = false);

// Keeps the settings on the server for the life of the process, the server
// and team names cut to the fields that carry them.
void install_settings(Server& server, Config config);

// Start-up, the server loop and the shutdown. Returns after a normal
// shutdown; a start-up failure ends the process with status 1 (a map of the
// list that a later world reset could not use is one). In service
// mode no console is started, SIGINT stops the server like SIGTERM and SIGHUP
// reloads the settings file.
void server_start(Server& server, Config config, bool service_mode = false);
