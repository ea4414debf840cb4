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
