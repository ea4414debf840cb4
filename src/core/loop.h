// The server loop: one pass after another while running, under the server lock.
#pragma once

#include <cstdint>

struct Server;
struct Player;

// One pass: physics when due, network events, join steps and world updates, game tick.
// Takes and releases server.lock itself.
void loop_pass(Server& server);
// Passes while server.running is 1, waiting between passes without spinning.
void server_loop(Server& server);
// Releases what start-up built, logs the closing lines and destroys the host.
void server_shutdown(Server& server);
// The world update of one player, at its own rate.
void world_update_step(Server& server, Player& player);
