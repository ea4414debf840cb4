#include "game/weapons.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/server.h"
#include "events/emit.h"
#include "game/combat.h"
#include "game/weapon_table.h"
#include "log/log.h"
#include "log/messages.h"
#include "protocol/identity.h"
#include "protocol/packets.h"
#include "protocol/send.h"

namespace {

constexpr uint64_t HIT_WINDOW_SLACK_NS = 3'000'000ull;
constexpr uint64_t RIFLE_SMG_RELOAD_NS = 2'499'999'999ull;
constexpr uint64_t SHOTGUN_SHELL_NS = 499'999'999ull;
constexpr uint64_t GRENADE_INTERVAL_NS = 499'999'999ull;
constexpr uint64_t GRENADE_AFTER_DIG_NS = 999'999'999ull;
constexpr float MAX_FUSE = 3.0f;
constexpr float MAX_THROW_SPEED = 2.0f;
constexpr uint8_t RESPAWN_DELAY = 5;

uint64_t fire_interval(uint32_t weapon) {
    const WeaponStats* w = weapon_stats(weapon);
    return w ? w->fire_interval_ns : 0;
}

// Cutting a reload short by firing (or sprinting) ignores the next hit report,
// except for the shotgun, whose shells simply stop loading.
// Returns true when the caller must stop.
bool interrupt_reload(Server& server, Player& player) {
    if (!player.reloading) return false;
    player.reloading = 0;
    if (player.weapon == WEAPON_SHOTGUN) return false;
    player.reload_cancelled = 1;
    player.primary_fire = 0;
    send_weapon_reload_to_self(server, player);
    return true;
}

void warn_staff_no_recoil(Server& server, const Player& shooter) {
    char text[200];
    snprintf(text, sizeof text, "WARNING. Player %d may be using no recoil", shooter.id);
    server.players.for_each([&](Player& p) {
        if (p.in_game() && p.is_staff()) send_server_message(server, p, "%s", text);
    });
}

bool is_finite(const Vector3f& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// Where a grenade may start: inside the map, or up to 4 above it when the thrower is above it too.
bool grenade_start_valid(const Server& server, const Player& player, const Vector3f& p) {
    const Map& m = server.match.map;
    if (!(p.x >= 0.0f && p.x < float(m.size_x))) return false;
    if (!(p.y >= 0.0f && p.y < float(m.size_y))) return false;
    if (p.z >= 0.0f && p.z < float(m.size_z)) return true;
    return p.z >= -4.0f && p.z < 0.0f && player.position.z < 0.0f;
}

}  // namespace

void send_weapon_input(Server& server, Player& player, uint8_t fire_bits) {
    pkt::WeaponInput p;
    p.player_id = player.id;
    p.fire = player.sprint ? 0 : fire_bits;
    broadcast(server, Group::InGameOrJoining, p, &player);
}

void send_weapon_reload_to_others(Server& server, Player& player, uint8_t clip, uint8_t reserve) {
    pkt::WeaponReload p;
    p.player_id = player.id;
    p.clip = clip;
    p.reserve = reserve;
    broadcast(server, Group::InGameOrJoining, p, &player);
}

void send_weapon_reload_to_self(Server& server, Player& player) {
    if (server.connected_count == 0 || !player.in_game()) return;
    pkt::WeaponReload p;
    p.player_id = player.id;
    p.clip = player.clip_ammo;
    p.reserve = player.reserve_ammo;
    send_to(server, player, p);
}

void on_weapon_input(Server& server, Player& player, Stream& stream) {
    auto in = read_packet<pkt::WeaponInput>(stream);
    uint64_t now = server.now_ns();
    // A packet naming another id is still the sender's own; it gets the same
    // state and sprint tests, so the warning is no way around them.
    check_sent_id(server, player, in.player_id, id_word::WEAPON_INPUT);
    if (player.state != STATE_READY) return;

    uint8_t fire = in.fire & 3;
    if (player.sprint) {
        player.primary_fire = player.secondary_fire = 0;
        if (interrupt_reload(server, player)) return;
        fire = 0;
    } else {
        player.primary_fire = fire & 1;
        player.secondary_fire = (fire >> 1) & 1;
        if (interrupt_reload(server, player)) return;
        if (player.secondary_fire) {
            if (player.tool == TOOL_BLOCK) {
                player.line_start = player.position;
                return;
            }
            if (player.tool == TOOL_SPADE) {
                player.spade_secondary_ns = now;
                return;
            }
        }
    }

    if (player.clip_ammo == 0 || player.tool != TOOL_WEAPON) return;
    send_weapon_input(server, player, fire);
    if (!player.primary_fire) return;
    // A press faster than the weapon fires is relayed but takes no round.
    if (weapon_stats(player.weapon) && now - player.last_shot_ns < fire_interval(player.weapon)) return;

    player.last_shot_ns = now;
    player.clip_ammo--;
    if (player.clip_ammo == 0) {
        player.primary_fire = player.secondary_fire = 0;
        send_weapon_input(server, player, 0);
    }
    player.reloading = 0;

    // Recoil always moves the aim a little between two shots.
    if (player.tool == TOOL_WEAPON && player.forward == player.last_shot_forward) warn_staff_no_recoil(server, player);
    player.last_shot_forward = player.forward;
}

void on_weapon_reload(Server& server, Player& player, Stream& stream) {
    auto in = read_packet<pkt::WeaponReload>(stream);
    check_sent_id(server, player, in.player_id, id_word::WEAPON_RELOAD);
    player.primary_fire = player.secondary_fire = 0;
    if (player.reserve_ammo == 0 || player.reloading) return;
    player.reloading = 1;
    player.reload_start_ns = server.now_ns();
    // The client's counts are only relayed; the server keeps its own.
    send_weapon_reload_to_others(server, player, in.clip, in.reserve);
}

uint64_t weapon_next_due_ns(const Player& player, uint64_t now) {
    uint64_t due = UINT64_MAX;
    const WeaponStats* w = weapon_stats(player.weapon);
    const uint64_t since_melee = now - player.last_melee_ns;
    const uint64_t since_shot = now - player.last_shot_ns;
    // The hit allowance, as weapon_step refreshes it.
    if (w && player.hits_allowed != w->hits_per_pass) {
        const uint64_t i = w->fire_interval_ns;
        if (since_melee <= i) {
            // A fixed threshold, until the spade hit is an interval old.
            const uint64_t threshold = i - HIT_WINDOW_SLACK_NS;
            due = std::min(due, since_shot >= threshold ? now : now + (threshold - since_shot));
            due = std::min(due, now + (i - since_melee) + 1);
        } else if (since_melee < 2 * i) {
            // The threshold shrinks as the shot ages: they meet half way. While
            // it is below zero (it wraps), only the end of this stretch refreshes.
            const uint64_t left = 2 * i - since_melee;
            if (left >= HIT_WINDOW_SLACK_NS) {
                const uint64_t threshold = left - HIT_WINDOW_SLACK_NS;
                due = std::min(due, since_shot >= threshold ? now : now + (threshold - since_shot + 1) / 2);
            }
            due = std::min(due, now + left);
        } else {
            due = std::min(due, since_shot >= 1 ? now : now + 1);
        }
    } else if (!w && player.hits_allowed != 0) {
        due = std::min(due, now + 1);
    }
    if (player.tool != TOOL_WEAPON) return due;
    if (player.primary_fire == 1 && !player.reloading && player.clip_ammo > 0) {
        const uint64_t interval = fire_interval(player.weapon);
        due = std::min(due, since_shot >= interval ? now : now + (interval - since_shot));
    }
    if (player.primary_fire == 0 && player.reloading) {
        uint64_t stage = 0;
        if (player.weapon == WEAPON_RIFLE || player.weapon == WEAPON_SMG)
            stage = RIFLE_SMG_RELOAD_NS;
        else if (player.weapon == WEAPON_SHOTGUN)
            stage = SHOTGUN_SHELL_NS;
        else
            return due;
        const uint64_t since_reload = now - player.reload_start_ns;
        due = std::min(due, since_reload > stage ? now : now + (stage - since_reload) + 1);
    }
    return due;
}

void weapon_step(Server& server, Player& player, uint64_t now) {
    const WeaponStats* w = weapon_stats(player.weapon);
    uint64_t since_melee = now - player.last_melee_ns;
    uint64_t since_shot = now - player.last_shot_ns;

    // Hit allowance: refreshed once the weapon could have fired again, later
    // when a spade hit came shortly before. Unsigned on purpose: a threshold
    // below zero wraps and skips the refresh for this pass.
    if (w) {
        uint64_t i = w->fire_interval_ns;
        uint64_t threshold;
        if (since_melee <= i)
            threshold = i - HIT_WINDOW_SLACK_NS;
        else if (since_melee < 2 * i)
            threshold = 2 * i - since_melee - HIT_WINDOW_SLACK_NS;
        else
            threshold = 1;
        if (since_shot >= threshold) player.hits_allowed = w->hits_per_pass;
    } else if (since_melee != 0 && since_shot != 0) {
        player.hits_allowed = 0;
    }

    // Held trigger: rounds go at the weapon's rate on the server's clock.
    if (player.primary_fire == 1 && !player.reloading && player.tool == TOOL_WEAPON && player.clip_ammo > 0 &&
        since_shot >= fire_interval(player.weapon)) {
        player.clip_ammo--;
        player.last_shot_ns = now;
        if (player.clip_ammo == 0) {
            player.primary_fire = 0;
            send_weapon_input(server, player, 0);
        }
    }

    if (player.primary_fire != 0 || !player.reloading || player.tool != TOOL_WEAPON) return;
    uint64_t since_reload = now - player.reload_start_ns;
    if (player.weapon == WEAPON_RIFLE || player.weapon == WEAPON_SMG) {
        if (since_reload <= RIFLE_SMG_RELOAD_NS) return;
        player.reload_start_ns = now;
        int full = WEAPON_TABLE[player.weapon].clip;
        int clip = player.clip_ammo;
        int reserve = player.reserve_ammo;
        int new_reserve = reserve - (full - clip);
        if (new_reserve < 0) new_reserve = 0;
        if (new_reserve > 255) new_reserve = 255;
        int new_clip = clip + reserve - new_reserve;
        player.reserve_ammo = uint8_t(new_reserve);
        player.clip_ammo = uint8_t(new_clip < 0 ? 0 : (new_clip > 255 ? 255 : new_clip));
        player.reloading = 0;
        send_weapon_reload_to_self(server, player);
    } else if (player.weapon == WEAPON_SHOTGUN) {
        if (since_reload <= SHOTGUN_SHELL_NS) return;
        player.reload_start_ns = now;
        uint8_t full = WEAPON_TABLE[WEAPON_SHOTGUN].clip;
        if (player.reserve_ammo > 0 && player.clip_ammo != full) {
            player.reserve_ammo--;
            player.clip_ammo++;
            if (player.clip_ammo == full) player.reloading = 0;
            send_weapon_reload_to_self(server, player);
        } else {
            player.reloading = 0;
        }
    }
}

void on_set_tool(Server& server, Player& player, Stream& stream) {
    auto in = read_packet<pkt::SetTool>(stream);
    if (in.tool == player.tool) return;
    check_sent_id(server, player, in.player_id, id_word::SET_TOOL);
    // Putting the weapon away cancels its reload.
    if (player.reloading && player.tool == TOOL_WEAPON) {
        send_weapon_reload_to_self(server, player);
        player.reloading = 0;
    }
    player.tool = in.tool;
    pkt::SetTool out;
    out.player_id = player.id;
    out.tool = in.tool;
    broadcast(server, Group::InGameOrJoining, out, &player);
}

void on_change_weapon(Server& server, Player& player, Stream& stream) {
    auto in = read_packet<pkt::ChangeWeapon>(stream);
    if (in.weapon == player.weapon) return;
    player.weapon = in.weapon;
    check_sent_id(server, player, in.player_id, id_word::CHANGE_WEAPON);
    if (server.connected_count != 0 && player.alive)
        kill_player(server, player, player, KILL_WEAPON_CHANGE, RESPAWN_DELAY, false);
    // Only a player already in the game waits for a respawn; one still loading
    // the map or choosing a team must not skip the rest of the join.
    if (player.in_game()) player.state = STATE_WAITING_RESPAWN;
}

void on_grenade(Server& server, Player& player, Stream& stream) {
    auto in = read_packet<pkt::GrenadePacket>(stream);
    uint64_t now = server.now_ns();
    check_sent_id(server, player, in.player_id, id_word::GRENADE);
    // Spectators throw nothing; the report is refused without a word.
    if (player.team == TEAM_SPECTATOR) return;

    if (player.tool != TOOL_GRENADE) {
        send_server_message(server, player, "InstaSuicideNade detected. Grenade ineffective");
        send_staff_message(server, "Player %s (#%hhu) tried to use InstaSpadeNade", player.name.c_str(), player.id);
        return;
    }
    if (now - player.last_grenade_ns <= GRENADE_INTERVAL_NS) return;
    player.last_grenade_ns = now;
    // No grenade within a second of a spade dig.
    if (now - player.spade_secondary_ns <= GRENADE_AFTER_DIG_NS) return;
    if (player.grenades == 0) return;

    Grenade g;
    g.fuse = std::isnan(in.fuse) ? MAX_FUSE : std::fmin(MAX_FUSE, in.fuse);
    g.position = in.position;
    g.velocity = in.velocity;
    if (player.sprint) return;

    // The throw may add at most 2 to the thrower's own velocity.
    Vector3f d{g.velocity.x - player.velocity.x, g.velocity.y - player.velocity.y, g.velocity.z - player.velocity.z};
    // The length in double so that huge finite components do not overflow.
    double length = std::sqrt(double(d.x) * d.x + double(d.y) * d.y + double(d.z) * d.z);
    if (length > MAX_THROW_SPEED) {
        float scale = float(MAX_THROW_SPEED / length);
        g.velocity = {player.velocity.x + d.x * scale, player.velocity.y + d.y * scale,
                      player.velocity.z + d.z * scale};
    }

    // A grenade whose velocity is not a finite number could never be flown;
    // it stays inactive like one thrown from outside the map.
    if (is_finite(g.velocity) && grenade_start_valid(server, player, g.position)) {
        pkt::GrenadePacket out;
        out.player_id = player.id;
        out.fuse = g.fuse;
        out.position = in.position;
        out.velocity = g.velocity;
        broadcast(server, Group::InGameOrJoining, out, &player);
        g.active = 1;
        g.thrown_ns = now;
        emit_grenade_throw(server, player, g.position, g.velocity, g.fuse);
    }
    player.live_grenades.push_back(g);
    player.grenades--;
}
