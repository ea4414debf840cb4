// The per-step grenade update of one player.
#pragma once

struct Server;
struct Player;

// Called for every player in the table after its movement, whatever its
// state. May remove the record of a player who has left (state 0).
void update_grenades(Server& server, Player& player);
