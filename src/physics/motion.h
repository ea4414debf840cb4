// A player's own motion against the map: the keys and the aim it reports,
// and the movement step. Functions of the map and the player record alone,
// so the server and the load tool run the very same rules; what a step
// means for the game (fall damage) is returned for the caller to apply.
#pragma once

#include <cstdint>

#include "core/types.h"

struct Player;
struct Map;

// The clock figures of one movement step.
struct StepTime {
    float delta_time = 0.0f;        // seconds since the last step
    float time_since_start = 0.0f;  // the clock of the eye lag after a step-up
};

// Acceleration, friction, gravity and jump from the key states, then the move
// against the map and the landing. Returns the fall damage of the landing in
// whole points (0 when it hurts nobody).
int32_t walk_player(const Map& map, Player& player, StepTime time);
// After the move: a landing (vertical velocity now 0) from a fall faster than
// 0.24 halves the horizontal velocity; one faster than 0.58 also hurts, and
// the damage is returned (0 when none).
int32_t land_player(Player& player, float fall);
// Moves the player by its velocity against the map: horizontal probes,
// step-up, vertical test and the eye lag after a step-up.
void collide_player(const Map& map, Player& player, StepTime time);
// Whether the point (x, y, z) is inside something a player cannot pass.
bool cell_blocks(const Map& map, float x, float y, float z);

// The view direction a client reported, normalised, with the side axes
// derived from it. Sums of zero and numbers that are not finite are ignored.
void apply_orientation(Player& player, Vector3f forward);
// The key byte a client reported, as the key states.
void apply_input_keys(Player& player, uint8_t keys);
