// Block changes refused on the server's own account: a change that a
// listener of the event stream cancelled. The acting client has already
// drawn it, so it gets the cells' true state back.
#pragma once

#include <cstdint>
#include <span>

#include "core/types.h"

struct Server;
struct Player;

// Sends the player the server's own state of each cell: a build in the
// cell's colour for a solid one, a removal for an empty one. The player's
// colour is lent to the builds and given back after them.
void send_true_cells(Server& server, Player& to, std::span<const Vector3i> cells);

// A cancelled placement: the cell back to empty for its builder.
void restore_build(Server& server, Player& player, Vector3i cell);
// A cancelled destroy (action 1) or spade dig (2): the cells it took, and any
// structure that fell with them in the client's world, back for the player.
void restore_destroy(Server& server, Player& player, uint8_t action, Vector3i cell);
// A cancelled line: every cell of it back as the server has it.
void restore_line(Server& server, Player& player, Vector3i start, Vector3i end);
