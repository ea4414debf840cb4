/*
 * Carries game events into Lua and a handler's answer back out. push_event builds a table from the
 * event, with one push_fields overload per event type chosen through std::visit. After the handler
 * has run, read_back takes that same table, marks the event as refused if asked to, and copies
 * back the few fields a script may change. Other edits to the table have no effect on the event.
 */
#include "script/event_args.h"

#include <algorithm>
#include <string>

#include "script/api_entry.h"

namespace {

// Damage a handler may set, either way (negative heals).
constexpr lua_Integer DAMAGE_LIMIT = 1000;
// Counted in bytes; reason_text cuts longer reasons.
constexpr size_t REASON_MAX = 200;

// Indexed by the numeric type in the event, so the order here and in KILL_TYPES must follow those
// numbers: hit type 1 is "head". Numbers past the end are shown as "unknown".
const char* const HIT_TYPES[] = {"torso", "head", "arms", "legs", "melee"};
const char* const KILL_TYPES[] = {"weapon", "headshot", "melee", "grenade", "fall", "team_change", "weapon_change"};

// This and the setters below expect the event table on top of the stack and leave it there. The
// value pushed first moves the table to -2, and lua_setfield pops the value again.
void set_int(lua_State* L, const char* key, lua_Integer v) {
    lua_pushinteger(L, v);
    lua_setfield(L, -2, key);
}
void set_num(lua_State* L, const char* key, double v) {
    lua_pushnumber(L, v);
    lua_setfield(L, -2, key);
}
void set_text(lua_State* L, const char* key, const std::string& v) {
    lua_pushlstring(L, v.data(), v.size());
    lua_setfield(L, -2, key);
}
void set_bool(lua_State* L, const char* key, bool v) {
    lua_pushboolean(L, v);
    lua_setfield(L, -2, key);
}
// Stores a handle, not the bare id, so a script that keeps the event table does not mistake a
// later player in the same slot for this one.
void set_player(lua_State* L, const char* key, uint8_t id) {
    push_player(L, id);
    lua_setfield(L, -2, key);
}
void set_point(lua_State* L, const char* x, const char* y, const char* z, Vector3f p) {
    set_num(L, x, p.x);
    set_num(L, y, p.y);
    set_num(L, z, p.z);
}
void set_cell(lua_State* L, const char* x, const char* y, const char* z, Vector3i c) {
    set_int(L, x, c.x);
    set_int(L, y, c.y);
    set_int(L, z, c.z);
}
void set_team(lua_State* L, const char* key, uint32_t team) { set_int(L, key, team); }

void push_fields(lua_State* L, const ConnectEvent& e) {
    set_int(L, "id", e.player_id);
    lua_pushfstring(L, "%d.%d.%d.%d", int(e.ip[0]), int(e.ip[1]), int(e.ip[2]), int(e.ip[3]));
    lua_setfield(L, -2, "ip");
}
void push_fields(lua_State* L, const JoinEvent& e) {
    set_player(L, "player", e.player_id);
    set_text(L, "name", e.name);
    set_team(L, "team", e.team);
}
void push_fields(lua_State* L, const SpawnEvent& e) {
    set_player(L, "player", e.player_id);
    set_point(L, "x", "y", "z", e.position);
}
void push_fields(lua_State* L, const LeaveEvent& e) { set_player(L, "player", e.player_id); }
void push_fields(lua_State* L, const ChatEvent& e) {
    set_player(L, "player", e.player_id);
    set_text(L, "text", e.text);
    set_bool(L, "team_only", e.chat_type == 1);
}
void push_fields(lua_State* L, const HitEvent& e) {
    set_player(L, "shooter", e.shooter_id);
    set_player(L, "target", e.target_id);
    lua_pushstring(L, e.hit_type < std::size(HIT_TYPES) ? HIT_TYPES[e.hit_type] : "unknown");
    lua_setfield(L, -2, "hit_type");
    set_int(L, "damage", e.damage);
}
void push_fields(lua_State* L, const BlastEvent& e) {
    set_player(L, "thrower", e.thrower_id);
    set_player(L, "victim", e.victim_id);
    set_int(L, "damage", e.damage);
    set_point(L, "x", "y", "z", e.position);
}
void push_fields(lua_State* L, const KillEvent& e) {
    set_player(L, "killer", e.killer_id);
    set_player(L, "victim", e.victim_id);
    lua_pushstring(L, e.kill_type < std::size(KILL_TYPES) ? KILL_TYPES[e.kill_type] : "unknown");
    lua_setfield(L, -2, "kill_type");
}
void push_fields(lua_State* L, const BuildEvent& e) {
    set_player(L, "player", e.player_id);
    set_cell(L, "x", "y", "z", e.cell);
    set_int(L, "color", e.color);
}
void push_fields(lua_State* L, const DestroyEvent& e) {
    set_player(L, "player", e.player_id);
    set_cell(L, "x", "y", "z", e.cell);
    set_bool(L, "dig", e.action == 2);
}
void push_fields(lua_State* L, const LineEvent& e) {
    set_player(L, "player", e.player_id);
    set_cell(L, "x1", "y1", "z1", e.start);
    set_cell(L, "x2", "y2", "z2", e.end);
    set_int(L, "color", e.color);
    set_int(L, "cells", e.cells);
}
void push_fields(lua_State* L, const GrenadeThrowEvent& e) {
    set_player(L, "player", e.player_id);
    set_point(L, "x", "y", "z", e.position);
    set_point(L, "vx", "vy", "vz", e.velocity);
    set_num(L, "fuse", e.fuse);
}
void push_fields(lua_State* L, const GrenadeExplodeEvent& e) {
    set_player(L, "player", e.player_id);
    set_point(L, "x", "y", "z", e.position);
}
void push_fields(lua_State* L, const IntelPickupEvent& e) {
    set_player(L, "player", e.player_id);
    set_team(L, "team", e.intel_team);
}
// Here and in the other intel events, "team" is the team of the intel and not a field of the
// player who carries it.
void push_fields(lua_State* L, const IntelDropEvent& e) {
    set_player(L, "player", e.player_id);
    set_team(L, "team", e.intel_team);
    set_point(L, "x", "y", "z", e.position);
}
void push_fields(lua_State* L, const IntelCaptureEvent& e) {
    set_player(L, "player", e.player_id);
    set_team(L, "team", e.intel_team);
    set_bool(L, "winning", e.winning);
}
// Fields without a value are left out, so a script reads nil: a negative winner means nobody won,
// and an empty next_map means no map is named.
void push_fields(lua_State* L, const MatchEndEvent& e) {
    if (e.winner >= 0) set_int(L, "winner", e.winner);
    if (!e.next_map.empty()) set_text(L, "next_map", e.next_map);
}
void push_fields(lua_State* L, const MapStartEvent& e) {
    set_text(L, "map", e.map_name);
    set_text(L, "mode", e.mode);
}
void push_fields(lua_State* L, const TeamChangeEvent& e) {
    set_player(L, "player", e.player_id);
    set_team(L, "from", e.from);
    set_team(L, "team", e.team);
}
// Never delivered: scripts cannot register for it.
void push_fields(lua_State*, const BlocksChangedEvent&) {}
void push_fields(lua_State* L, const TickEvent& e) {
    set_num(L, "now", double(e.now_ns) / 1e9);
    set_num(L, "dt", e.delta_s);
}

// Index 0 means that no reason was given. Only a real string counts; a number is not converted.
// The text is cut to 200 bytes and then at its first NUL byte.
std::string reason_text(lua_State* L, int idx) {
    if (idx == 0 || lua_type(L, idx) != LUA_TSTRING) return {};
    size_t n = 0;
    const char* s = lua_tolstring(L, idx, &n);
    std::string text(s, std::min(n, REASON_MAX));
    return text.substr(0, text.find('\0'));
}

bool read_int(lua_State* L, int table, const char* key, lua_Integer& out) {
    lua_getfield(L, table, key);
    int ok = 0;
    // Accepts what Lua can turn into an integer without loss: 20, 20.0 and "20" all give 20, while
    // 20.5 or a missing field fails and leaves out as it was.
    const lua_Integer v = lua_tointegerx(L, -1, &ok);
    lua_pop(L, 1);
    if (ok) out = v;
    return ok != 0;
}

bool read_text(lua_State* L, int table, const char* key, std::string& out) {
    lua_getfield(L, table, key);
    // The type is tested first because lua_tolstring would also accept a number and convert it.
    const bool ok = lua_type(L, -1) == LUA_TSTRING;
    if (ok) {
        size_t n = 0;
        const char* s = lua_tolstring(L, -1, &n);
        // Copied before the pop, as the pointer is only guaranteed while the string is on the
        // stack.
        out.assign(s, n);
    }
    lua_pop(L, 1);
    return ok;
}

void read_damage(lua_State* L, int table, int32_t& damage) {
    lua_Integer v = 0;
    // Clamped while still 64 bits wide, then narrowed, so a huge number cannot wrap: 5000 becomes
    // 1000 and -5000 becomes -1000. A missing or unusable value keeps the current damage.
    if (read_int(L, table, "damage", v)) damage = int32_t(std::clamp<lua_Integer>(v, -DAMAGE_LIMIT, DAMAGE_LIMIT));
}

}  // namespace

// Leaves one table on the stack for the caller. The 8 is only a size hint; a line event sets nine
// fields. A new event type needs its own push_fields overload, or the visit does not compile.
void push_event(lua_State* L, const GameEvent& event) {
    lua_createtable(L, 0, 8);
    std::visit([&](const auto& e) { push_fields(L, e); }, event);
}

// Expects at idx the table made by push_event for this same event. Field changes are read even
// when the handler refused. A field with a wrong type is ignored, and the event keeps its value.
void read_back(lua_State* L, int idx, GameEvent& event, bool refused, int reason_idx) {
    std::visit(
        [&](auto& e) {
            using E = std::decay_t<decltype(e)>;
            // The member an event type has decides how a refusal is recorded, and a type with none
            // of the three ignores it. The flags are only ever set to true, so a later handler
            // that does not refuse cannot undo an earlier refusal.
            if constexpr (requires { e.refused; }) {
                if (refused) {
                    e.refused = true;
                    e.reason = reason_text(L, reason_idx);
                }
            } else if constexpr (requires { e.cancelled; }) {
                if (refused) e.cancelled = true;
            } else if constexpr (requires { e.dropped; }) {
                if (refused) e.dropped = true;
            }
            if constexpr (std::is_same_v<E, JoinEvent>) {
                lua_Integer team = 0;
                // Any other number leaves the team as it was, without an error for the script.
                if (read_int(L, idx, "team", team) && (team == 0 || team == 1 || team == TEAM_SPECTATOR))
                    e.team = uint32_t(team);
            } else if constexpr (std::is_same_v<E, ChatEvent>) {
                read_text(L, idx, "text", e.text);
            } else if constexpr (std::is_same_v<E, HitEvent> || std::is_same_v<E, BlastEvent>) {
                read_damage(L, idx, e.damage);
            } else if constexpr (std::is_same_v<E, MatchEndEvent>) {
                read_text(L, idx, "next_map", e.next_map);
            }
        },
        event);
}
