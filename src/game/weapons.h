// Weapons, tools, reloading and grenade throws.
#pragma once

#include <cstdint>

struct Server;
struct Player;

// Per-pass weapon work for a player in state 5, 6 or 7.
void weapon_step(Server& server, Player& player, uint64_t now_ns);
// Sets clip and reserve to the weapon's defaults (weapons 0 to 2 only).
void set_default_ammo(Player& player);
