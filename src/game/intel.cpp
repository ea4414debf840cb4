#include "game/intel.h"

#include <cmath>
#include <cstdint>

#include "core/server.h"
#include "events/emit.h"
#include "game/weapon_table.h"
#include "log/log.h"
#include "protocol/packets.h"
#include "protocol/send.h"
#include "world/map.h"
#include "world/world.h"

namespace {

// A float known to be in range, as a whole number.
int32_t whole(float v) {
    if (!(v > -2147483520.0f)) return INT32_MIN;
    if (!(v < 2147483520.0f)) return INT32_MAX;
    return int32_t(v);
}

constexpr uint64_t BASE_CHECK_INTERVAL_NS = 999'999'999;  // the check runs when more than this has passed
constexpr int64_t CAPTURE_SPACING_S = 4;                  // a capture needs more than this since the last
constexpr int64_t RESTOCK_SPACING_S = 14;                 // likewise a restock at the base
// The column babel returns a captured intel to, whatever the map's size.
constexpr int BABEL_RETURN_COLUMN = 255;

// Cells are compared as doubles: a position far outside the map, or not a
// number, then simply matches nothing instead of overflowing an integer.
double trunc_cell(float v) { return std::trunc(double(v)); }
double floor_cell(float v) { return std::floor(double(v)); }

// Puts a captured intel back into play.
void return_captured_intel(Server& server, uint32_t intel_team) {
    Match& match = server.match;
    if (match.game_mode == MODE_BABEL) {
        // Both intels, the hidden twin too, go back to the middle column.
        const Vector3f centre{float(BABEL_RETURN_COLUMN), float(BABEL_RETURN_COLUMN),
                              float(map_top_z(match.map, BABEL_RETURN_COLUMN, BABEL_RETURN_COLUMN))};
        match.intel_position[0] = match.intel_position[1] = centre;
        move_object(server, 0, 0, centre);
        move_object(server, 1, 1, centre);
        return;
    }
    match.intel_position[intel_team] = spawn_box_point(server, int(intel_team));
    move_object(server, uint8_t(intel_team), uint8_t(intel_team), match.intel_position[intel_team]);
}

// The carrier at its base scores; true when that wins the match.
bool capture(Server& server, Player& player, int64_t now_s) {
    Match& match = server.match;
    const uint32_t t = player.team, o = 1 - t;
    match.team_score[t]++;
    const bool won = match.team_score[t] >= match.score_limit;
    if (match.intel_held[o]) {
        pkt::IntelCapture out;
        out.player_id = player.id;
        out.winning = won ? 1 : 0;
        broadcast(server, Group::InGameOrJoining, out);
        player.has_intel = 0;
        match.intel_held[o] = 0;
    }
    restock_player(server, player);
    player.last_capture_time = now_s;
    return_captured_intel(server, o);
    emit_intel_capture(server, player, uint8_t(o), won);
    return won;
}

void pick_up(Server& server, Player& player) {
    Match& match = server.match;
    const uint32_t t = player.team, o = 1 - t;
    if (!emit_intel_pickup(server, player, uint8_t(o))) return;  // a listener keeps it out of play
    pkt::IntelPickup out;
    out.player_id = player.id;
    broadcast(server, Group::InGameOrJoining, out);
    player.has_intel = 1;
    match.intel_held[o] = 1;
    match.intel_holder[t] = player.id;
    if (match.game_mode == MODE_BABEL) {
        // The carrier's own intel shares the spot it was taken from: out of play until the capture.
        match.intel_position[t] = BABEL_HIDDEN_INTEL;
        move_object(server, uint8_t(t), uint8_t(t), BABEL_HIDDEN_INTEL);
    }
}

}  // namespace

void move_object(Server& server, uint8_t object, uint8_t team, Vector3f position) {
    pkt::MoveObject move;
    move.object_id = object;
    move.team = team;
    move.position = position;
    broadcast(server, Group::InGameOrJoining, move);
}

void drop_intel(Server& server, Player& player) {
    if (server.connected_count == 0 || !player.has_intel) return;
    if (player.team > 1) return;  // only a team player can carry an intel
    uint32_t t = 1 - player.team;
    if (!server.match.intel_held[t]) return;
    const Map& map = server.match.map;

    pkt::IntelDrop out;
    out.player_id = player.id;
    if (server.match.game_mode == MODE_BABEL) {
        // Both intels go back to the top of the middle column.
        int cx = map.size_x / 2, cy = map.size_y / 2;
        Vector3f point{float(map.size_x) / 2.0f, float(map.size_y) / 2.0f, float(map_top_z(map, cx, cy))};
        out.position = point;
        server.match.intel_position[t] = point;
        server.match.intel_position[player.team] = point;
        move_object(server, uint8_t(player.team), uint8_t(player.team), point);
    } else {
        float tx = std::trunc(player.position.x), ty = std::trunc(player.position.y);
        int z = 0;
        if (tx >= 0.0f && tx < float(map.size_x) && ty >= 0.0f && ty < float(map.size_y))
            z = map_top_z(map, int(tx), int(ty));
        out.position = {player.position.x, player.position.y, float(z)};
        server.match.intel_position[t] = {tx, ty, float(z)};
    }

    player.has_intel = 0;
    server.match.intel_holder[player.team] = NO_HOLDER;
    server.match.intel_held[t] = 0;
    const Vector3f& at = server.match.intel_position[t];
    log_info("Dropping intel at X: %d, Y: %d, Z: %d", whole(at.x), whole(at.y), whole(at.z));
    broadcast(server, Group::InGameOrJoining, out);
    emit_intel_drop(server, player, uint8_t(t), at);
}

void restock_player(Server& server, Player& player) {
    player.hp = 100;
    player.grenades = 3;
    player.blocks = 50;
    if (const WeaponStats* w = weapon_stats(player.weapon)) player.reserve_ammo = w->reserve;
    if (server.connected_count == 0) return;
    pkt::Restock out;
    out.player_id = player.id;
    send_to(server, player, out);
}

bool at_own_base(const Server& server, const Player& player) {
    if (player.team > 1) return false;
    const Vector3f& base = server.match.base_position[player.team];
    const Vector3f& at = player.position;
    const double pz = trunc_cell(at.z), bz = trunc_cell(base.z);
    const bool height = bz == pz + 3 || (bz == pz + 2 && (player.crouch || at.z < 0.0f));
    const double px = trunc_cell(at.x), bx = trunc_cell(base.x);
    const double py = trunc_cell(at.y), by = trunc_cell(base.y);
    return height && px >= bx - 1 && px <= bx && py >= by - 1 && py <= by;
}

bool over_enemy_intel(const Server& server, const Player& player) {
    if (player.team > 1) return false;
    const Vector3f& intel = server.match.intel_position[1 - player.team];
    const Vector3f& at = player.position;
    if (floor_cell(at.x) != floor_cell(intel.x) || floor_cell(at.y) != floor_cell(intel.y)) return false;
    const double pz = floor_cell(at.z), iz = floor_cell(intel.z);
    // On the bottom layers the intel lies two cells below the feet.
    const double bottom = double(server.match.map.size_z);
    return iz == pz + 3 || (pz == bottom - 3 && iz == bottom - 1);
}

uint64_t intel_next_check_ns(const Player& player, uint64_t now_ns) {
    // Measured as the check measures it: a clock set back makes it due at once.
    if (now_ns - player.last_base_check_ns > BASE_CHECK_INTERVAL_NS) return now_ns;
    return player.last_base_check_ns + BASE_CHECK_INTERVAL_NS + 1;
}

bool intel_and_base_check(Server& server, Player& player, uint64_t now_ns) {
    if (now_ns - player.last_base_check_ns <= BASE_CHECK_INTERVAL_NS) return false;
    player.last_base_check_ns = now_ns;
    // Spectators (and any team value beyond the two) own no base and take no intel.
    if (server.match.game_mode == MODE_ARENA || player.team > 1) return false;
    const int64_t now_s = server.now_s();
    if (!player.alive) return false;

    const uint32_t o = 1 - player.team;
    if (player.has_intel) {
        if (at_own_base(server, player) && now_s - player.last_capture_time > CAPTURE_SPACING_S)
            return capture(server, player, now_s);
        return false;
    }
    if (!server.match.intel_held[o] && over_enemy_intel(server, player)) {
        pick_up(server, player);
        return false;
    }
    if (at_own_base(server, player) && now_s - player.last_restock_time > RESTOCK_SPACING_S) {
        restock_player(server, player);
        player.last_restock_time = now_s;
    }
    return false;
}
