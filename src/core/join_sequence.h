// The join sequence: one step per pass for each player, by state.
#pragma once

#include "protocol/packets.h"

struct Server;
struct Player;

// The join and life step of the player's state (1, 2, 3, 5 and 6 have work).
void join_step(Server& server, Player& player);
// Sends CreatePlayer about subject to recipient.
void send_create_player(Server& server, Player& recipient, Player& subject);
// The game state a joining player receives; also records the intel flags in the server.
pkt::StateData build_state_data(Server& server, const Player& player);
