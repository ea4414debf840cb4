// Grenades in flight: the per-step update of one player's grenades, the
// flight against the map and the explosion.
#pragma once

#include <cstdint>

#include "core/types.h"

struct Server;
struct Player;
struct Map;
struct Grenade;

// Called for every player in the table after its movement, whatever its
// state. Flies and explodes the player's active grenades; releases the record
// of a player who has left (state 0) once it holds no grenade in flight.
void update_grenades(Server& server, Player& player);
// Called at each id's place in the walk of the table: flies and explodes the
// grenades of the departed records (Server::departed) that had this id, in
// the order they left, as their thrower's, and releases each record once its
// last grenade has gone off.
void update_departed_grenades(Server& server, uint8_t id);

// Grenades that never became active can neither fly nor explode; a player
// who leaves takes them along, so they keep no record alive.
void release_inactive_grenades(Player& player);

// The collision test of grenade flight: open sideways outside the map and
// above it, closed below it; the bottom layer is tested as the one above.
bool grenade_cell_blocks(const Map& map, int64_t x, int64_t y, int64_t z);
// One flight step of dt seconds: gravity, the move, and a bounce off the
// cell it ran into (one velocity component reversed, 36 % of the speed kept).
void fly_grenade(const Map& map, Grenade& grenade, float dt);
// Whether blocks stand between a player at `from` and a blast at `to`.
bool grenade_sight_blocked(const Map& map, Vector3f from, Vector3f to);

// The blast of a grenade thrown by `thrower` at `at`: the hole in the world
// with its relay, damage to ready players in sight, the floating checks, and
// the intels and bases settling. The grenade record is the caller's.
void explode_grenade(Server& server, Player& thrower, Vector3f at);
