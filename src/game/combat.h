// Hits, damage and kills.
#pragma once

#include <cstdint>
#include <optional>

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

// Who dealt the damage; the value is the kind byte of SetHealth.
enum class DamageKind : uint8_t {
    NoAttacker = 0,  // falls: the attacker is the victim, and its right to kill is not asked
    FromPlayer = 1,  // hits and grenades: only from an attacker alive and allowed to kill
};

// One change of health, for set_health.
struct DamageDealt {
    int32_t amount = 0;  // negative heals
    DamageKind kind = DamageKind::NoAttacker;
    uint8_t kill_type = KILL_WEAPON;  // announced when the damage kills
    // Where the victim is told it came from: this point when given (a grenade's
    // blast); otherwise the attacker's position from a player, zero without one.
    std::optional<Vector3f> source = std::nullopt;
};

// Applies the damage to the victim: kills at 0 health, tells the victim of
// any other health below 100, and heals silently up to 100.
void set_health(Server& server, Player& attacker, Player& victim, const DamageDealt& damage);
// Announces and books a death; notify_only announces without booking. A
// killer who has left (by a grenade thrown before) and whose id a newcomer
// holds now is announced as the victim itself, so no one else is credited.
void kill_player(Server& server, Player& killer, Player& victim, uint8_t kill_type, uint8_t respawn_delay,
                 bool notify_only);
// True when the grid walk from origin along direction for length cells meets a solid cell.
bool line_of_sight_blocked(const Server& server, Vector3f origin, Vector3f direction, int32_t length);

// HitPacket: a hit the shooter reports.
void on_hit(Server& server, Player& player, Stream& stream);
