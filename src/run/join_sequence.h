// The join sequence: one step per pass for each player, by state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/map_cache.h"
#include "protocol/packets.h"
#include "protocol/view_packets.h"

struct Server;
struct Player;

// A player's map chunks handed to the transport and not yet acknowledged, at
// most: more than the transport's window keeps in flight, so a transfer goes
// at full speed, and few enough that the peer's queue stays short, as the
// transport walks it on every send.
constexpr size_t MAP_BACKLOG_BYTES = 16 * MAP_CHUNK_SIZE;

// The join and life step of the player's state (1, 2, 3, 5 and 6 have work).
// In state 2 it hands over at most chunk_budget map chunks, fewer while the
// player's backlog is full, and returns how many it handed over.
size_t join_step(Server& server, Player& player, size_t chunk_budget = SIZE_MAX);
// Sends CreatePlayer about subject to recipient.
void send_create_player(Server& server, Player& recipient, Player& subject);
