// The server loop: one pass after another while running, under the server lock.
#pragma once

#include <cstddef>
#include <cstdint>

struct Server;
struct Player;

// The most map chunks one pass hands to the transport, all players together.
// Each is cut into datagram fragments and most go out in the same pass, at
// about a millisecond for 24 chunks: after a world reset every player's map
// would otherwise be queued, and sent, in a few long passes.
constexpr size_t MAP_CHUNKS_PER_PASS = 24;

// One pass: physics when due, network events, join steps and world updates, game tick.
// Takes and releases server.lock itself.
void loop_pass(Server& server);
// Passes while server.running is 1, waiting between passes without spinning.
void server_loop(Server& server);
// Releases what start-up built, logs the closing lines and destroys the host.
void server_shutdown(Server& server);
// Nanoseconds from now until the next pass has work that a timer starts: a
// physics step, a world update, a game timer (game_tick_next_due_ns), a held
// client warning, the loop statistics' line, the transport's own timers; at
// most a second. Work that other threads hand over wakes the loop instead
// (core/loop_wake.h), as does a datagram. Called with the lock held.
uint64_t wait_before_next_pass(Server& server);
// The world update of one player, at its own rate.
void world_update_step(Server& server, Player& player);
