#include "game/combat.h"

#include <cmath>
#include <cstdlib>

#include "core/server.h"
#include "events/emit.h"
#include "game/intel.h"
#include "game/weapon_table.h"
#include "log/client_warnings.h"
#include "log/log.h"
#include "protocol/packets.h"
#include "protocol/send.h"
#include "world/map.h"

namespace {

constexpr uint8_t RESPAWN_DELAY = 5;
constexpr uint64_t MELEE_INTERVAL_NS = 99'999'999ull;
constexpr float AIM_TOLERANCE = 5.0f;
constexpr uint8_t HIT_MELEE = 4;
// What a hit that kills at once shows the event stream as its damage.
constexpr int32_t INSTANT_KILL_DAMAGE = 100;
// Points farther out than this lie nowhere near any map; a sight line to or
// from them is taken as blocked, which keeps every conversion in range.
constexpr float SIGHT_COORD_LIMIT = 65536.0f;

// Damage of one hit; kill means the target dies at once.
struct HitEffect {
    // When false the report is dropped and the other fields mean nothing.
    bool counts;
    bool kill;
    int32_t damage;
    uint8_t kill_type;
};

HitEffect hit_effect(uint32_t weapon, uint8_t hit_type) {
    static constexpr int32_t BODY[3] = {49, 29, 27};
    static constexpr int32_t HEAD[3] = {0, 75, 37};
    static constexpr int32_t LIMB[3] = {33, 18, 16};
    if (hit_type == HIT_MELEE) return {true, false, 80, KILL_MELEE};
    // Keeps the index inside the three-entry tables.
    if (weapon > WEAPON_SHOTGUN) return {false, false, 0, 0};
    switch (hit_type) {
        case 0:
            return {true, false, BODY[weapon], KILL_WEAPON};
        case 1:
            // For the rifle the table value goes unused, since kill makes on_hit skip set_health.
            return {true, weapon == WEAPON_RIFLE, HEAD[weapon], KILL_HEADSHOT};
        case 2:
        case 3:
            return {true, false, LIMB[weapon], KILL_WEAPON};
        default:
            return {false, false, 0, 0};
    }
}

// Whether the target lies in front of the shooter and within 5 blocks of its aim line.
bool aimed_at(const Player& shooter, const Player& target) {
    const Vector3f& f = shooter.forward;
    float h = std::sqrt(f.x * f.x + f.y * f.y);
    // Aiming straight up or down leaves the side axis undefined.
    if (!(h > 0.0f)) return false;
    // s is the level unit vector across the aim and u, the cross product of forward and s, is the
    // remaining axis. With forward (1, 0, 0) they are (0, 1, 0) and (0, 0, 1), so an offset of
    // (20, 3, -4) gives along 20, side 3, up -4 and passes; (20, 6, 0) fails on side. The
    // tolerance is a distance, not an angle, and does not widen with range.
    Vector3f s{-f.y / h, f.x / h, 0.0f};
    Vector3f u{f.y * s.z - f.z * s.y, f.z * s.x - f.x * s.z, f.x * s.y - f.y * s.x};
    Vector3f d{target.position.x - shooter.position.x, target.position.y - shooter.position.y,
               target.position.z - shooter.position.z};
    float along = f.x * d.x + f.y * d.y + f.z * d.z;
    float side = s.x * d.x + s.y * d.y + s.z * d.z;
    float up = u.x * d.x + u.y * d.y + u.z * d.z;
    return along > 0.0f && std::fabs(side) < AIM_TOLERANCE && std::fabs(up) < AIM_TOLERANCE;
}

// False for a NaN too, so such a point also counts as blocked.
bool in_sight_range(float v) { return v > -SIGHT_COORD_LIMIT && v < SIGHT_COORD_LIMIT; }

// The killer id the clients are told: the killer's own, which after its
// departure names no one until a newcomer takes it. Once a newcomer has it
// (a grenade thrown before leaving), the clients would credit the newcomer:
// the kill is then told as a death without a killer, as a fall is.
uint8_t announced_killer(const Server& server, const Player& killer, const Player& victim) {
    const Player* holder = server.players.get(killer.id);
    return holder && holder != &killer ? victim.id : killer.id;
}

}  // namespace

bool line_of_sight_blocked(const Server& server, Vector3f origin, Vector3f direction, int32_t length) {
    const Map& map = server.match.map;
    if (!map.loaded() || length <= 0) return false;
    float n = float(length);
    float o[3] = {origin.x, origin.y, origin.z};
    float e[3] = {origin.x + direction.x * n, origin.y + direction.y * n, origin.z + direction.z * n};
    for (int a = 0; a < 3; ++a)
        if (!in_sight_range(o[a]) || !in_sight_range(e[a])) return true;

    // Fixed point with scale 1024, as in the clients' own test.
    int32_t cell[3], end[3], step[3];
    float frac[3], delta[3];
    int64_t inc[3];
    int64_t walk = 0;
    for (int a = 0; a < 3; ++a) {
        // The cell is the position less half a block, cut to a whole number: 10.7 gives 10, 10.2
        // gives 9.
        cell[a] = int32_t(o[a] - 0.5f);
        end[a] = int32_t(e[a] - 0.5f);
        if (end[a] < cell[a]) {
            step[a] = -1;
            frac[a] = o[a] - float(cell[a]);
            delta[a] = (o[a] - e[a]) * 1024.0f;
        } else if (end[a] == cell[a]) {
            step[a] = 0;
            frac[a] = 0.0f;
            delta[a] = 0.0f;
        } else {
            step[a] = 1;
            frac[a] = float(cell[a] + 1) - o[a];
            delta[a] = (e[a] - o[a]) * 1024.0f;
        }
        // Sums the cell steps over the three axes, as each step below moves along one axis: from
        // (10, 10, 5) to (13, 12, 5) takes 5.
        walk += std::llabs(int64_t(end[a]) - cell[a]);
        inc[a] = int64_t(delta[a]);
    }
    enum { X, Y, Z };
    // Each term compares, by cross-multiplying, which of two axes reaches its next cell border
    // first, so an axis with no travel causes no division by zero. p >= 0 puts z no later than y,
    // q >= 0 puts z no later than x, and r < 0 puts y before x. After a step, the two terms
    // involving that axis are adjusted by the other axes' inc.
    int64_t p = int64_t(frac[Y] * delta[Z] - delta[Y] * frac[Z]);
    int64_t q = int64_t(frac[X] * delta[Z] - delta[X] * frac[Z]);
    int64_t r = int64_t(delta[X] * frac[Y] - frac[X] * delta[Y]);

    // Caps the steps at length: 7 cells along x and 7 along y need 14, but with length 10 the walk
    // ends after 10.
    int64_t count = length < walk ? length : walk;
    int32_t mask_x = int32_t(map.size_x) - 1, mask_y = int32_t(map.size_y) - 1;
    for (int64_t i = 0; i < count; ++i) {
        if (p >= 0 && q >= 0 && cell[Z] != end[Z]) {
            p -= inc[Y];
            cell[Z] += step[Z];
            q -= inc[X];
        } else if (cell[X] == end[X] || r < 0) {
            p += inc[Z];
            cell[Y] += step[Y];
            r += inc[X];
        } else {
            q += inc[Z];
            cell[X] += step[X];
            r -= inc[Y];
        }
        // z grows downwards: above the map is open air and the walk goes on, below it counts as
        // solid.
        if (cell[Z] < 0) continue;
        if (cell[Z] >= map.size_z) return true;
        // x and y wrap by masking, which is exact for power-of-two map sizes.
        if (map_is_solid(map, cell[X] & mask_x, cell[Y] & mask_y, cell[Z])) return true;
    }
    return false;
}

void set_health(Server& server, Player& attacker, Player& victim, const DamageDealt& damage) {
    if (server.connected_count == 0 || victim.team == TEAM_SPECTATOR) return;
    if (attacker.team == victim.team && &attacker != &victim && !attacker.can_team_kill) return;
    const bool from_player = damage.kind == DamageKind::FromPlayer;
    if (from_player && !(attacker.can_kill && server.match.global_kill_allowed && attacker.alive)) return;

    int64_t amount = damage.amount;
    if (amount > victim.hp) amount = victim.hp;
    int64_t hp = int64_t(victim.hp) - amount;
    if (hp == 0) {
        victim.hp = 0;
        kill_player(server, attacker, victim, damage.kill_type, RESPAWN_DELAY, false);
        return;
    }
    // Negative damage heals, up to full health; full health needs no notice.
    if (hp >= 100) {
        victim.hp = 100;
        return;
    }
    victim.hp = int32_t(hp);
    pkt::SetHealth out;
    out.hp = uint8_t(victim.hp);
    out.kind = uint8_t(damage.kind);
    out.source = damage.source ? *damage.source : (from_player ? attacker.position : Vector3f{});
    send_to(server, victim, out);
}

void kill_player(Server& server, Player& killer, Player& victim, uint8_t kill_type, uint8_t respawn_delay,
                 bool notify_only) {
    if (server.connected_count == 0 || !victim.alive) return;
    pkt::KillAction out;
    out.victim_id = victim.id;
    out.killer_id = announced_killer(server, killer, victim);
    out.kill_type = kill_type;
    out.respawn_delay = respawn_delay;
    if (notify_only) {
        broadcast(server, Group::InGameOrJoining, out, &victim);
    } else {
        if (!broadcast(server, Group::InGameOrJoining, out)) return;
        // An invisible player is only shown dying; nothing is booked.
        if (!victim.invisible) {
            if (&killer != &victim) killer.kills++;
            victim.deaths++;
            victim.alive = 0;
            victim.respawn_delay = respawn_delay;
            victim.state = STATE_WAITING_RESPAWN;
            victim.death_time = server.now_s();
            set_weapon_defaults(victim);
            emit_kill(server, killer, victim, kill_type);
        }
    }
    if (victim.has_intel) drop_intel(server, victim);
}

void on_hit(Server& server, Player& shooter, Stream& stream) {
    auto in = read_packet<pkt::HitPacket>(stream);
    // Spectators watch; their hit reports are refused without a word.
    if (shooter.team == TEAM_SPECTATOR) return;
    Player* target_ptr = server.players.get(in.target_id);
    if (!target_ptr) {
        log_warning_from(server, shooter, "Player %s (#%hhu) hit player who doesn't exist (#%hhu)",
                         shooter.name.c_str(), shooter.id, in.target_id);
        return;
    }
    Player& target = *target_ptr;

    if (shooter.sprint || (shooter.tool == TOOL_WEAPON && shooter.clip_ammo == 0)) return;
    // The client still reports the shot that cancelled a reload; it took no round.
    if (shooter.reload_cancelled) {
        shooter.reload_cancelled = 0;
        return;
    }
    if (!shooter.primary_fire || shooter.reloading) return;

    if (shooter.tool == TOOL_SPADE) {
        uint64_t now = server.now_ns();
        if (now - shooter.last_melee_ns <= MELEE_INTERVAL_NS) return;
        shooter.last_melee_ns = now;
    } else if (shooter.tool == TOOL_WEAPON) {
        if (shooter.hits_allowed == 0) return;
    } else {
        return;
    }

    if (!shooter.alive || !target.alive) return;
    if (shooter.team == target.team && !shooter.can_team_kill) return;
    if (!shooter.can_kill || !server.match.global_kill_allowed) return;
    if (!aimed_at(shooter, target)) return;

    // Either the eye or the point one block above it must see along the aim.
    float dx = target.position.x - shooter.position.x, dy = target.position.y - shooter.position.y;
    float distance = std::sqrt(dx * dx + dy * dy);
    if (!(distance < SIGHT_COORD_LIMIT)) return;
    int32_t n = int32_t(distance);
    Vector3f eye = shooter.eye;
    Vector3f above{eye.x, eye.y, eye.z - 1.0f};
    if (line_of_sight_blocked(server, eye, shooter.forward, n) &&
        line_of_sight_blocked(server, above, shooter.forward, n))
        return;

    if (shooter.tool == TOOL_WEAPON) shooter.hits_allowed--;

    HitEffect hit = hit_effect(shooter.weapon, in.hit_type);
    if (!hit.counts) return;
    int32_t damage = hit.kill ? INSTANT_KILL_DAMAGE : hit.damage;
    if (!emit_hit(server, shooter, target, in.hit_type, damage)) return;
    if (hit.kill && damage == INSTANT_KILL_DAMAGE)
        kill_player(server, shooter, target, hit.kill_type, RESPAWN_DELAY, false);
    else
        set_health(server, shooter, target,
                   {.amount = damage, .kind = DamageKind::FromPlayer, .kill_type = hit.kill_type});
}
