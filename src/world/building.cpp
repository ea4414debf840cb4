#include "world/building.h"

#include <algorithm>
#include <cmath>

#include "core/server.h"
#include "events/emit.h"
#include "game/intel.h"
#include "game/position.h"
#include "game/weapon_table.h"
#include "log/client_warnings.h"
#include "log/log.h"
#include "log/messages.h"
#include "protocol/identity.h"
#include "protocol/packets.h"
#include "protocol/send.h"
#include "world/block_effects.h"
#include "world/block_restore.h"
#include "world/map.h"
#include "world/world.h"

namespace {

// Own-timer intervals of the three speed-checked actions.
constexpr uint64_t BUILD_INTERVAL_NS = 494'999'999ull;
constexpr uint64_t SPADE_HIT_INTERVAL_NS = 194'999'999ull;
constexpr uint64_t SPADE_DIG_INTERVAL_NS = 994'999'999ull;
// A gun may take a block at a little under its fire interval.
constexpr uint64_t GUN_DIG_INTERVAL_NS[3] = {494'999'999ull, 94'999'999ull, 994'999'999ull};
// A gun shot that takes a block right after the spade or a placement means
// the client switched tools faster than a hand can.
constexpr uint64_t TOOL_SWITCH_INTERVAL_NS = 199'999'999ull;
constexpr uint64_t LINE_INTERVAL_NS = 499'999'999ull;

// The rules of one block timer: its own interval, and the two other timers
// that must have been quiet for as long.
struct BlockTimerRule {
    BlockTimer timer;
    uint64_t Player::*own;
    uint64_t interval_ns;
    uint64_t Player::*others[2];
};
constexpr BlockTimerRule BLOCK_TIMER_RULES[] = {
    {BlockTimer::Build,
     &Player::last_build_ns,
     BUILD_INTERVAL_NS,
     {&Player::last_spade_hit_ns, &Player::last_spade_dig_ns}},
    {BlockTimer::SpadeHit,
     &Player::last_spade_hit_ns,
     SPADE_HIT_INTERVAL_NS,
     {&Player::last_spade_dig_ns, &Player::last_build_ns}},
    {BlockTimer::SpadeDig,
     &Player::last_spade_dig_ns,
     SPADE_DIG_INTERVAL_NS,
     {&Player::last_spade_hit_ns, &Player::last_build_ns}},
};
// The table is indexed by the timer.
constexpr bool timer_rules_in_order() {
    for (size_t i = 0; i < std::size(BLOCK_TIMER_RULES); ++i)
        if (BLOCK_TIMER_RULES[i].timer != BlockTimer(i)) return false;
    return std::size(BLOCK_TIMER_RULES) == size_t(BlockTimer::SpadeDig) + 1;
}
static_assert(timer_rules_in_order());

// MoveObject ids: the intels are 0 and 1, the bases follow them.
constexpr uint8_t intel_object(int team) { return uint8_t(team); }
constexpr uint8_t base_object(int team) { return uint8_t(2 + team); }

const uint64_t* gun_dig_interval(uint32_t weapon) { return weapon < 3 ? &GUN_DIG_INTERVAL_NS[weapon] : nullptr; }

// Every timing test is "strictly more than the interval since", in unsigned
// 64-bit arithmetic.
bool more_than(uint64_t now, uint64_t since, uint64_t interval) { return now - since > interval; }

// A coordinate of a game object as a cell index; any float maps somewhere safe.
int32_t cell_of(float v) {
    if (!(v > -2147483520.0f)) return INT32_MIN;
    if (!(v < 2147483520.0f)) return INT32_MAX;
    return int32_t(v);
}

bool solid_in_map(const Map& map, int64_t x, int64_t y, int64_t z) {
    return map.in_bounds(x, y, z) && map_is_solid(map, int(x), int(y), int(z));
}

// Reach is under 5 cells: the distance cut to a whole number is at most 4.
// A position that is not a number is out of reach.
bool within_reach(Vector3f from, float x, float y, float z) {
    float dx = x - from.x, dy = y - from.y, dz = z - from.z;
    return std::trunc(std::sqrt(dx * dx + dy * dy + dz * dz)) <= 4.0f;
}

bool tool_allows(uint32_t tool, uint8_t action) {
    switch (tool) {
        case TOOL_SPADE:
            return action == ACTION_DESTROY || action == ACTION_SPADE_DIG;
        case TOOL_BLOCK:
            return action == ACTION_BUILD;
        case TOOL_WEAPON:
            return action == ACTION_DESTROY;
        default:
            return false;
    }
}

// A player in states 1 to 3 gets no game packets yet: the change is queued
// and replayed after its game state. In state 1 the queue is emptied again
// when its map is serialised, which then holds the change. State 3 must be
// queued too: its map went out before the change, and a change left out
// there would never reach it.
bool still_loading(const Player& p) { return p.state >= STATE_CONNECTED && p.state <= STATE_MAP_SENT; }

void queue_for_loading(Server& server, const PendingBlock& change) {
    server.players.for_each([&](Player& p) {
        if (still_loading(p)) p.pending_blocks.push_back(change);
    });
}

void send_tool_switch_notice(Server& server, const Player& player) {
    send_staff_message(server, "Player %s (#%hhu) tried to switch tools and destroy blocks faster then allowed",
                       player.name.c_str(), player.id);
}

void build_block(Server& server, Player& player, uint64_t now, int32_t x, int32_t y, int32_t z) {
    Map& map = server.match.map;
    if (!babel_may_destroy(server, x, y, z)) return;  // the platform can neither be built on nor dug
    if (player.blocks == 0) return;
    if (!check_block_speed(server, player, now, BlockTimer::Build, false)) return;
    bool supported = false;
    for (const Vector3i& d : BLOCK_FACES) supported = supported || solid_in_map(map, x + d.x, y + d.y, z + d.z);
    if (!supported) return;
    if (!emit_build(server, player, {x, y, z}, color_to_rgb(player.color)))
        return restore_build(server, player, {x, y, z});

    place_cell(map, {x, y, z}, color_to_rgb(player.color));
    emit_blocks_changed(server, &player, BlockCause::Build);
    player.blocks--;
    raise_objects(server);
    if (server.connected_count != 0) broadcast_block_action(server, player, ACTION_BUILD, x, y, z);
}

void destroy_block(Server& server, Player& player, uint64_t now, int32_t x, int32_t y, int32_t z) {
    if (z > LOWEST_DESTRUCTIBLE_Z) return;
    if (!babel_may_destroy(server, x, y, z)) return;
    const bool spade = player.tool == TOOL_SPADE;
    if (spade) {
        if (!check_block_speed(server, player, now, BlockTimer::SpadeHit, true)) return;
    } else {
        if (const uint64_t* interval = gun_dig_interval(player.weapon)) {
            if (!more_than(now, player.last_gun_dig_ns, *interval)) {
                send_staff_message(server, "Player %s (#%hhu) probably has rapid shooting hack", player.name.c_str(),
                                   player.id);
                return;
            }
            player.last_gun_dig_ns = now;
        }
        if (!more_than(now, player.last_spade_hit_ns, TOOL_SWITCH_INTERVAL_NS) ||
            !more_than(now, player.last_spade_dig_ns, TOOL_SWITCH_INTERVAL_NS) ||
            !more_than(now, player.last_build_ns, TOOL_SWITCH_INTERVAL_NS)) {
            send_tool_switch_notice(server, player);
            return;
        }
    }

    if (!emit_destroy(server, player, {x, y, z}, ACTION_DESTROY))
        return restore_destroy(server, player, ACTION_DESTROY, {x, y, z});
    destroy_cell(server.match.map, server.floating_scratch, {x, y, z});
    emit_blocks_changed(server, &player, BlockCause::Destroy);
    if (spade && player.blocks < 50) player.blocks++;
    if (server.connected_count != 0) broadcast_block_action(server, player, ACTION_DESTROY, x, y, z);
}

void dig_column(Server& server, Player& player, uint64_t now, int32_t x, int32_t y, int32_t z) {
    for (int32_t dz = -1; dz <= 1; ++dz)
        if (!babel_may_destroy(server, x, y, z + dz)) return;
    if (!check_block_speed(server, player, now, BlockTimer::SpadeDig, false)) return;
    if (player.tool == TOOL_WEAPON) return;
    if (!emit_destroy(server, player, {x, y, z}, ACTION_SPADE_DIG))
        return restore_destroy(server, player, ACTION_SPADE_DIG, {x, y, z});

    spade_dig_cells(server.match.map, server.floating_scratch, {x, y, z});
    emit_blocks_changed(server, &player, BlockCause::Dig);
    if (server.connected_count != 0) broadcast_block_action(server, player, ACTION_SPADE_DIG, x, y, z);
}

// The intel of a team, or its base, fell or rose: tell everyone.
void move_intel(Server& server, int team) {
    move_object(server, intel_object(team), uint8_t(team), server.match.intel_position[team]);
}
void move_base(Server& server, int team) {
    move_object(server, base_object(team), uint8_t(team), server.match.base_position[team]);
}

// Any of the base's 2 x 2 cells (bx - 1 ... bx, by - 1 ... by) on layer z solid.
bool base_layer_has_solid(const Map& map, const Vector3f& base, int64_t z) {
    const int64_t bx = cell_of(base.x), by = cell_of(base.y);
    for (int64_t x = bx - 1; x <= bx; ++x)
        for (int64_t y = by - 1; y <= by; ++y)
            if (solid_in_map(map, x, y, z)) return true;
    return false;
}

// The lowest layer a falling object may reach.
int64_t bottom_layer(const Map& map) { return int64_t(map.size_z) - 1; }
// Where a fall starts: an object above the map falls as from just above it.
int64_t lowest_start(float z) { return std::max<int64_t>(cell_of(z), -1); }

// Who the server's own changes are drawn for: clients draw a block in the
// colour of the player a BlockAction names, so one must be named. Any
// connected record does; null when there is none (and no one to tell).
Player* any_actor(Server& server) {
    Player* actor = nullptr;
    server.players.for_each([&](Player& p) {
        if (!actor && p.state != STATE_LEFT) actor = &p;
    });
    return actor;
}

void broadcast_color(Server& server, const Player& subject, Color color) {
    pkt::SetColor set;
    set.player_id = subject.id;
    set.color = color;
    broadcast(server, Group::InGameOrJoining, set);
}

}  // namespace

void broadcast_block_action(Server& server, Player& actor, uint8_t action, int32_t x, int32_t y, int32_t z) {
    pkt::BlockAction out;
    out.player_id = actor.id;
    out.action = action;
    out.cell = {x, y, z};
    broadcast(server, Group::InGameOrJoining, out);

    PendingBlock change;
    change.x1 = x;
    change.y1 = y;
    change.z1 = z;
    change.color = color_to_rgb(actor.color);
    change.kind = action;
    change.player_id = actor.id;
    queue_for_loading(server, change);
}

bool check_block_speed(Server& server, Player& player, uint64_t now, BlockTimer timer, bool from_spade_hit) {
    if (from_spade_hit) {
        const uint64_t* interval = gun_dig_interval(player.weapon);
        if (interval && !more_than(now, player.last_gun_dig_ns, *interval)) {
            send_tool_switch_notice(server, player);
            return false;
        }
    }

    const BlockTimerRule& rule = BLOCK_TIMER_RULES[size_t(timer)];
    uint64_t& own = player.*rule.own;
    const uint64_t interval = rule.interval_ns;
    // The own timer restarts as soon as its own test passes, even when a
    // test against the other tools then fails.
    bool ok = more_than(now, own, interval);
    if (ok) {
        own = now;
        ok = more_than(now, player.*rule.others[0], interval) && more_than(now, player.*rule.others[1], interval);
    }
    if (!ok)
        send_staff_message(server, "Player %s (#%hhu) probably has speed destroy hack", player.name.c_str(), player.id);
    return ok;
}

void handle_block_action(Server& server, Player& player, Stream& stream) {
    auto in = read_packet<pkt::BlockAction>(stream);
    check_sent_id(server, player, in.player_id, id_word::BLOCK_ACTION);
    // Spectators change nothing in the world; the report is refused without a word.
    if (player.team == TEAM_SPECTATOR) return;
    if (!player.can_build || !server.match.global_build_allowed || player.sprint) return;

    if (!tool_allows(player.tool, in.action)) {
        log_warning_from(server, player, "Player %s (#%hhu) may be using BlockExploit with Item: %d and Action: %d",
                         player.name.c_str(), player.id, int(player.tool), int(in.action));
        return;
    }

    // The coordinates are unsigned on the wire.
    const uint32_t ux = uint32_t(in.cell.x), uy = uint32_t(in.cell.y), uz = uint32_t(in.cell.z);
    const Map& map = server.match.map;
    const bool reach_ok = player.tool == TOOL_WEAPON || within_reach(player.position, float(ux), float(uy), float(uz));
    if (reach_ok && ux < map.size_x && uy < map.size_y && uz < map.size_z) {
        const uint64_t now = server.now_ns();
        const int32_t x = int32_t(ux), y = int32_t(uy), z = int32_t(uz);
        switch (in.action) {
            case ACTION_BUILD:
                build_block(server, player, now, x, y, z);
                break;
            case ACTION_DESTROY:
                destroy_block(server, player, now, x, y, z);
                break;
            case ACTION_SPADE_DIG:
                dig_column(server, player, now, x, y, z);
                break;
            default:
                break;
        }
    }
    settle_objects(server);
}

void handle_block_line(Server& server, Player& player, Stream& stream) {
    auto in = read_packet<pkt::BlockLine>(stream);
    check_sent_id(server, player, in.player_id, id_word::BLOCK_LINE);
    if (player.team == TEAM_SPECTATOR) return;
    if (player.blocks == 0 || player.can_build != 1 || server.match.global_build_allowed != 1 ||
        player.tool != TOOL_BLOCK)
        return;

    const uint64_t now = server.now_ns();
    if (!more_than(now, player.last_build_ns, LINE_INTERVAL_NS)) return;
    player.last_build_ns = now;
    if (!more_than(now, player.last_spade_hit_ns, LINE_INTERVAL_NS) ||
        !more_than(now, player.last_spade_dig_ns, LINE_INTERVAL_NS))
        return;
    if (player.sprint) return;

    const Vector3i& a = in.start;
    const Vector3i& b = in.end;
    if (!within_reach(player.position, float(b.x), float(b.y), float(b.z)) ||
        !within_reach(player.line_start, float(a.x), float(a.y), float(a.z)))
        return;
    Map& map = server.match.map;
    if (!map.in_bounds(a.x, a.y, a.z) || !map.in_bounds(b.x, b.y, b.z)) return;

    const size_t count = line_cells(map, a, b, server.line_cells);
    // A line needs a block for every cell. Placing only part of it would
    // leave the server's world unlike every client's, which draw the whole
    // line from its two ends, so a line beyond the stock is refused.
    if (count > player.blocks) return;
    if (!emit_line(server, player, a, b, color_to_rgb(player.color), count)) return restore_line(server, player, a, b);
    player.blocks = uint8_t(player.blocks - count);
    const uint32_t color = color_to_rgb(player.color);
    place_cells(map, std::span<const Vector3i>(server.line_cells.data(), count), color);
    emit_blocks_changed(server, &player, BlockCause::Line);
    raise_objects(server);

    if (server.connected_count == 0) return;
    pkt::BlockLine out;
    out.player_id = player.id;
    out.start = a;
    out.end = b;
    broadcast(server, Group::InGameOrJoining, out);
    PendingBlock change;
    change.x1 = a.x;
    change.y1 = a.y;
    change.z1 = a.z;
    change.x2 = b.x;
    change.y2 = b.y;
    change.z2 = b.z;
    change.color = color;
    change.kind = PENDING_LINE;
    change.player_id = player.id;
    queue_for_loading(server, change);
}

void raise_objects(Server& server) {
    Match& m = server.match;
    const Map& map = m.map;
    for (int team = 0; team < 2; ++team) {
        Vector3f& base = m.base_position[team];
        if (base_layer_has_solid(map, base, int64_t(cell_of(base.z)) - 1)) {
            base.z -= 1.0f;
            move_base(server, team);
            return;
        }
    }
    for (int team = 1; team >= 0; --team) {
        Vector3f& intel = m.intel_position[team];
        const int64_t ix = cell_of(intel.x), iy = cell_of(intel.y), iz = cell_of(intel.z);
        // An intel put out of play below the world is not part of it.
        if (iz >= int64_t(map.size_z)) continue;
        if (solid_in_map(map, ix, iy, iz - 1)) {
            intel.z -= 1.0f;
            move_intel(server, team);
            return;
        }
    }
}

void settle_objects(Server& server) {
    Match& m = server.match;
    const Map& map = m.map;
    const int64_t bottom = bottom_layer(map);
    // Objects stand on whole cells. Cells outside the map hold nothing up;
    // the fall ends at the bottom layer at the latest.
    for (int team = 0; team < 2; ++team) {
        Vector3f& intel = m.intel_position[team];
        const int64_t ix = cell_of(intel.x), iy = cell_of(intel.y);
        for (int64_t iz = lowest_start(intel.z); iz < bottom && !solid_in_map(map, ix, iy, iz);) {
            intel.z = float(++iz);
            move_intel(server, team);
        }
    }
    for (int team = 0; team < 2; ++team) {
        Vector3f& base = m.base_position[team];
        for (int64_t bz = lowest_start(base.z); bz < bottom && !base_layer_has_solid(map, base, bz);) {
            base.z = float(++bz);
            move_base(server, team);
        }
    }
}

bool set_block_for_all(Server& server, Vector3i cell, uint32_t color) {
    Map& map = server.match.map;
    if (!map.in_bounds(cell.x, cell.y, cell.z)) return false;
    color &= 0xFFFFFFu;
    place_cell(map, cell, color);
    emit_blocks_changed(server, nullptr, BlockCause::Server);
    raise_objects(server);
    Player* actor = any_actor(server);
    if (!actor || server.connected_count == 0) return true;
    // The actor's colour is lent for the one block, in every client and in
    // the queue of those still loading, then given back.
    const Color own = actor->color;
    broadcast_color(server, *actor, rgb_to_color(color));
    actor->color = rgb_to_color(color);
    broadcast_block_action(server, *actor, ACTION_BUILD, cell.x, cell.y, cell.z);
    actor->color = own;
    broadcast_color(server, *actor, own);
    return true;
}

bool clear_block_for_all(Server& server, Vector3i cell) {
    if (!take_block_for_all(server, cell)) return false;
    emit_blocks_changed(server, nullptr, BlockCause::Server);
    settle_objects(server);
    return true;
}

size_t place_blocks_for_all(Server& server, std::span<const Vector3i> cells, uint32_t color) {
    Map& map = server.match.map;
    color &= 0xFFFFFFu;
    Player* actor = server.connected_count != 0 ? any_actor(server) : nullptr;
    const Color own = actor ? actor->color : Color{};
    if (actor) {
        broadcast_color(server, *actor, rgb_to_color(color));
        actor->color = rgb_to_color(color);
    }
    size_t placed = 0;
    for (const Vector3i& cell : cells) {
        if (!map.in_bounds(cell.x, cell.y, cell.z)) continue;
        place_cell(map, cell, color);
        raise_objects(server);
        if (actor) broadcast_block_action(server, *actor, ACTION_BUILD, cell.x, cell.y, cell.z);
        placed++;
    }
    if (actor) {
        actor->color = own;
        broadcast_color(server, *actor, own);
    }
    return placed;
}

bool take_block_for_all(Server& server, Vector3i cell) {
    Map& map = server.match.map;
    if (!map.in_bounds(cell.x, cell.y, cell.z) || cell.z > LOWEST_DESTRUCTIBLE_Z) return false;
    if (!map_is_solid(map, cell.x, cell.y, cell.z)) return false;
    destroy_cell(map, server.floating_scratch, cell);
    Player* actor = any_actor(server);
    if (actor && server.connected_count != 0)
        broadcast_block_action(server, *actor, ACTION_DESTROY, cell.x, cell.y, cell.z);
    return true;
}
