// Server-side player movement against the map.
#pragma once

struct Server;
struct Player;

// One physics step: movement for ready players, then every player's grenades.
void physics_step(Server& server);
