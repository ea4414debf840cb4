// Weapons, tools, reloading and grenade throws.
#pragma once

#include <cstdint>

struct Server;
struct Player;
class Stream;

// Per-pass weapon work for a player in state 5, 6 or 7.
void weapon_step(Server& server, Player& player, uint64_t now_ns);
// The earliest time from now_ns on at which weapon_step would change
// something for the player (a held trigger's next round, a reload's next
// stage, the hit allowance's refresh), or UINT64_MAX when nothing is timed.
// It may come early, never late: the loop sleeps until then.
uint64_t weapon_next_due_ns(const Player& player, uint64_t now_ns);

// WeaponInput about the player to everyone in the game but the player; 0 while it sprints.
void send_weapon_input(Server& server, Player& player, uint8_t fire_bits);
// WeaponReload with the given counts to everyone in the game but the player.
void send_weapon_reload_to_others(Server& server, Player& player, uint8_t clip, uint8_t reserve);
// WeaponReload with the server's own counts to the player, when it is in states 5 to 7.
void send_weapon_reload_to_self(Server& server, Player& player);

void on_weapon_input(Server& server, Player& player, Stream& stream);
void on_grenade(Server& server, Player& player, Stream& stream);
void on_set_tool(Server& server, Player& player, Stream& stream);
void on_weapon_reload(Server& server, Player& player, Stream& stream);
void on_change_weapon(Server& server, Player& player, Stream& stream);
