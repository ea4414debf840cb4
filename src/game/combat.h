// Hits, damage and kills.
#pragma once

#include <cstdint>

#include "core/types.h"

struct Server;
struct Player;
class Stream;

enum KillType : uint8_t {
    KILL_WEAPON = 0,
    KILL_HEADSHOT = 1,
    KILL_MELEE = 2,
    KILL_GRENADE = 3,
    KILL_FALL = 4,
    KILL_TEAM_CHANGE = 5,
    KILL_WEAPON_CHANGE = 6,
};

// Applies damage (negative heals). kind 0: no attacker (falls); 1: from a player.
void set_health(Server& server, Player& attacker, Player& victim, int32_t damage, uint8_t kind, uint8_t kill_type,
                bool source_given, Vector3f source);
// Announces and books a death; notify_only announces without booking.
void kill_player(Server& server, Player& killer, Player& victim, uint8_t kill_type, uint8_t respawn_delay,
                 bool notify_only);
// True when the grid walk from origin along direction for length cells meets a solid cell.
bool line_of_sight_blocked(const Server& server, Vector3f origin, Vector3f direction, int32_t length);

// HitPacket: a hit the shooter reports.
void on_hit(Server& server, Player& player, Stream& stream);
