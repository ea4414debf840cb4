// /players: the connected players as a table, for the operator and the top
// staff roles (it shows every player's address).
#pragma once

#include <cstdint>
#include <string>

struct Server;
struct Player;
struct CommandCall;

// The table's first line, and one row of it: id, name, team, highest role,
// address, round-trip time in milliseconds, kills and time connected.
std::string players_heading();
std::string players_row(const Server& server, const Player& player, uint64_t now_ns);

void cmd_players(Server& server, CommandCall& call);
