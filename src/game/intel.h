// The intels and the bases: where they stand and who carries an intel.
#pragma once

#include <cstdint>

#include "core/types.h"

struct Server;
struct Player;

// intel_holder of a team whose intel no one carries.
constexpr uint8_t NO_HOLDER = 32;
// The game mode whose two intels share the middle of the map.
constexpr uint32_t MODE_BABEL = 2;

// MoveObject to everyone in the game (states 4 to 7) while a peer is connected.
void move_object(Server& server, uint8_t object, uint8_t team, Vector3f position);
// Drops the intel the player carries.
void drop_intel(Server& server, Player& player);

// The game mode that skips the intel and base checks.
constexpr uint32_t MODE_ARENA = 3;
// Where babel keeps the intel of a team whose twin is being carried.
constexpr Vector3f BABEL_HIDDEN_INTEL{0, 0, 64};

// Health, grenades, blocks and the weapon's reserve back to full, and a
// Restock to the player alone.
void restock_player(Server& server, Player& player);
// Whether the player stands on its own team's base: the 2 x 2 cells of the
// base, feet three cells above it (two while crouching or above the map).
bool at_own_base(const Server& server, const Player& player);
// Whether the player stands where it takes the enemy intel.
bool over_enemy_intel(const Server& server, const Player& player);

// The intel and base check of a ready player, at most once a second: pickup,
// capture, restock. True when the capture reached the score limit; the
// caller then ends the match.
bool intel_and_base_check(Server& server, Player& player, uint64_t now_ns);
// When the player's next base check falls due (now_ns when it is due already).
uint64_t intel_next_check_ns(const Player& player, uint64_t now_ns);
