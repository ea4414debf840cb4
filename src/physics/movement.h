// Server-side player movement against the map.
#pragma once

struct Server;
struct Player;
struct Map;

// One physics step: movement for ready players, then every player's grenades.
void physics_step(Server& server);

// Acceleration, friction, gravity and jump from the key states, then the move
// against the map and the landing (fall damage included).
void walk_player(Server& server, Player& player);
// After the move: a landing (vertical velocity now 0) from a fall faster than
// 0.24 halves the horizontal velocity, one faster than 0.58 also hurts.
void land_player(Server& server, Player& player, float fall);
// Moves the player by its velocity against the map: horizontal probes,
// step-up, vertical test and the eye lag after a step-up.
void collide_player(Server& server, Player& player);
// Whether the point (x, y, z) is inside something a player cannot pass.
bool cell_blocks(const Map& map, float x, float y, float z);
