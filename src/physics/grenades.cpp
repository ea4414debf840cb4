#include "physics/grenades.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "core/server.h"
#include "events/emit.h"
#include "game/combat.h"
#include "world/block_effects.h"
#include "world/building.h"
#include "world/cell_index.h"
#include "world/map.h"
#include "world/world.h"

namespace {

constexpr float BOUNCE_KEEP = 0.36f;
// A player hurt by a blast stands less than this far from it on every axis.
constexpr float DAMAGE_BOX = 16.0f;
// Blasts on the bottom layers hurt nobody.
constexpr float LOWEST_HURTING_Z = 62.0f;
constexpr int SIGHT_MAX_CELLS = 32;

int32_t clamp32(int64_t v) { return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

// In the babel mode a blast touching the protected platform takes no blocks.
bool blast_may_remove(const Server& server, Vector3f at) {
    const int64_t cx = trunc_to_cell(at.x), cy = trunc_to_cell(at.y), cz = trunc_to_cell(at.z);
    for (int64_t x = cx - 1; x <= cx + 1; ++x)
        for (int64_t y = cy - 1; y <= cy + 1; ++y)
            for (int64_t z = cz - 1; z <= cz + 1; ++z)
                if (!babel_may_destroy(server, clamp32(x), clamp32(y), clamp32(z))) return false;
    return true;
}

// Every ready player (the thrower included) within the box and in sight of
// the blast takes 4096 / d², at most 100.
void damage_players(Server& server, Player& thrower, Vector3f at) {
    const Map& map = server.match.map;
    server.players.for_each([&](Player& victim) {
        if (victim.state != STATE_READY) return;
        const float dx = victim.position.x - at.x, dy = victim.position.y - at.y, dz = victim.position.z - at.z;
        if (!(std::fabs(dx) < DAMAGE_BOX && std::fabs(dy) < DAMAGE_BOX && std::fabs(dz) < DAMAGE_BOX)) return;
        if (grenade_sight_blocked(map, victim.position, at)) return;
        if (!(at.z < LOWEST_HURTING_Z)) return;
        const float d2 = dx * dx + dy * dy + dz * dz;
        int32_t damage = d2 == 0.0f ? 100 : int32_t(std::min(4096.0f / d2, 100.0f));
        if (damage == 0) return;
        if (!emit_blast(server, thrower, victim, at, damage)) return;
        set_health(server, thrower, victim,
                   {.amount = damage, .kind = DamageKind::FromPlayer, .kill_type = KILL_GRENADE, .source = at});
    });
}

}  // namespace

bool grenade_cell_blocks(const Map& map, int64_t x, int64_t y, int64_t z) {
    if (x < 0 || x >= map.size_x || y < 0 || y >= map.size_y || z < 0) return false;
    if (z >= map.size_z) return true;
    if (z == map.size_z - 1) z = map.size_z - 2;  // the bottom layer is tested as the one above
    if (z < 0) return false;
    return map_is_solid(map, int(x), int(y), int(z));
}

void fly_grenade(const Map& map, Grenade& g, float dt) {
    const float k = dt * 32.0f;
    const Vector3f old = g.position;
    g.velocity.z += dt;
    g.position = {old.x + g.velocity.x * k, old.y + g.velocity.y * k, old.z + g.velocity.z * k};

    const int64_t cx = floor_to_cell(g.position.x), cy = floor_to_cell(g.position.y), cz = floor_to_cell(g.position.z);
    // Outside the map sideways or above it the grenade flies on untested.
    if (cx < 0 || cx >= map.size_x || cy < 0 || cy >= map.size_y || cz < 0) return;
    if (!grenade_cell_blocks(map, cx, cy, cz)) return;

    // Reverse the one component whose crossing is free: z first, then x, then y.
    const int64_t ox = floor_to_cell(old.x), oy = floor_to_cell(old.y), oz = floor_to_cell(old.z);
    if (cz != oz && ((cx == ox && cy == oy) || !grenade_cell_blocks(map, cx, cy, oz)))
        g.velocity.z = -g.velocity.z;
    else if (cx != ox && ((cy == oy && cz == oz) || !grenade_cell_blocks(map, ox, cy, cz)))
        g.velocity.x = -g.velocity.x;
    else if (cy != oy && ((cx == ox && cz == oz) || !grenade_cell_blocks(map, cx, oy, cz)))
        g.velocity.y = -g.velocity.y;
    g.position = old;
    g.velocity = {g.velocity.x * BOUNCE_KEEP, g.velocity.y * BOUNCE_KEEP, g.velocity.z * BOUNCE_KEEP};
}

bool grenade_sight_blocked(const Map& map, Vector3f from, Vector3f to) {
    if (!map.loaded()) return false;
    const float q[3] = {from.x, from.y, from.z};
    const float g[3] = {to.x, to.y, to.z};
    int64_t c[3], e[3], step[3], d[3];
    float f[3];
    int64_t n = 0;
    for (int i = 0; i < 3; ++i) {
        c[i] = trunc_to_cell(q[i] - 0.5f);
        e[i] = trunc_to_cell(g[i] - 0.5f);
        if (e[i] < c[i]) {
            step[i] = -1;
            f[i] = q[i] - float(c[i]);
            d[i] = trunc_to_cell((q[i] - g[i]) * 1024.0f);
        } else if (e[i] == c[i]) {
            step[i] = 0;
            f[i] = 0.0f;
            d[i] = 0;
        } else {
            step[i] = 1;
            f[i] = float(c[i] + 1) - q[i];
            d[i] = trunc_to_cell((g[i] - q[i]) * 1024.0f);
        }
        n += std::llabs(e[i] - c[i]);
    }
    enum { X, Y, Z };
    // Fixed-point error terms, scale 1024, as the clients compute them.
    int64_t ex = trunc_to_cell(f[X] * float(d[Z]) - float(d[X]) * f[Z]);
    int64_t ey = trunc_to_cell(float(d[Z]) * f[Y] - f[Z] * float(d[Y]));
    int64_t ez = trunc_to_cell(float(d[X]) * f[Y] - float(d[Y]) * f[X]);

    const int64_t mask_x = int64_t(map.size_x) - 1, mask_y = int64_t(map.size_y) - 1;
    const int64_t count = std::min<int64_t>(n, SIGHT_MAX_CELLS);
    for (int64_t i = 0; i < count; ++i) {
        if (ex < 0 || ey < 0 || c[Z] == e[Z]) {
            if (c[X] == e[X] || ez < 0) {
                c[Y] += step[Y];
                ey += d[Z];
                ez += d[X];
            } else {
                c[X] += step[X];
                ex += d[Z];
                ez -= d[Y];
            }
        } else {
            c[Z] += step[Z];
            ex -= d[X];
            ey -= d[Y];
        }
        if (c[Z] >= map.size_z) return true;
        // x and y wrap by masking, which is exact for power-of-two map sizes
        // and stays inside the store for any other.
        if (c[Z] >= 0 && map_is_solid(map, int(c[X] & mask_x), int(c[Y] & mask_y), int(c[Z]))) return true;
    }
    return false;
}

void explode_grenade(Server& server, Player& thrower, Vector3f at) {
    emit_grenade_explode(server, thrower, at);
    const bool may_remove = blast_may_remove(server, at);
    if (may_remove && server.connected_count != 0)
        broadcast_block_action(server, thrower, ACTION_GRENADE, clamp32(floor_to_cell(at.x)),
                               clamp32(floor_to_cell(at.y)), clamp32(floor_to_cell(at.z)));
    damage_players(server, thrower, at);
    // Only after a removal can anything have come loose. A blast that may
    // remove nothing is not relayed, so no client looks for loose blocks; the
    // server must not either, or a structure that floated from the start
    // (the babel platform) would vanish from its world alone.
    if (may_remove) blast_cells(server.match.map, server.floating_scratch, at);
    emit_blocks_changed(server, &thrower, BlockCause::Grenade);
    settle_objects(server);
}

void release_inactive_grenades(Player& player) {
    std::erase_if(player.live_grenades, [](const Grenade& g) { return !g.active; });
}

namespace {

// One step of the player's active grenades: each flies, and those whose fuse
// has run out explode.
void step_grenades(Server& server, Player& player) {
    auto& list = player.live_grenades;
    const uint64_t now = server.loop_time_ns;
    for (size_t i = 0; i < list.size();) {
        Grenade& g = list[i];
        // A throw the server refused never flies; it stays until its owner leaves.
        if (!g.active) {
            ++i;
            continue;
        }
        fly_grenade(server.match.map, g, server.delta_time);
        const float since_throw = float(int64_t(now - g.thrown_ns)) / 1'000'000'000.0f;
        if (!(since_throw >= g.fuse)) {
            ++i;
            continue;
        }
        const Vector3f at = g.position;
        list.erase(list.begin() + std::ptrdiff_t(i));
        explode_grenade(server, player, at);
    }
}

}  // namespace

void update_grenades(Server& server, Player& player) {
    if (player.state == STATE_LEFT) release_inactive_grenades(player);
    step_grenades(server, player);
    // A record of the table in state 0 stays only while a grenade of its own is in the air.
    if (player.state == STATE_LEFT && player.live_grenades.empty()) server.players.remove(player.id);
}

void update_departed_grenades(Server& server, uint8_t id) {
    auto& gone = server.departed;
    for (size_t i = 0; i < gone.size();) {
        Player& thrower = *gone[i];
        if (thrower.id == id) step_grenades(server, thrower);
        if (thrower.live_grenades.empty())
            gone.erase(gone.begin() + std::ptrdiff_t(i));
        else
            ++i;
    }
}
