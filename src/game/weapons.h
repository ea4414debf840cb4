// Weapons, tools, reloading and grenade throws.
#pragma once

#include <cstdint>

struct Server;
struct Player;

// Per-pass weapon work for a player in state 5, 6 or 7.
void weapon_step(Server& server, Player& player, uint64_t now_ns);
// Sets clip and reserve to the weapon's defaults (weapons 0 to 2 only).
void set_weapon_defaults(Player& player);

// WeaponInput about the player to everyone in the game but the player; 0 while it sprints.
void send_weapon_input(Server& server, Player& player, uint8_t fire_bits);
// WeaponReload with the given counts to everyone in the game but the player.
void send_weapon_reload_to_others(Server& server, Player& player, uint8_t clip, uint8_t reserve);
// WeaponReload with the server's own counts to the player, when it is in states 5 to 7.
void send_weapon_reload_to_self(Server& server, Player& player);
