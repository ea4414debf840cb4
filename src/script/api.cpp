/*
 * Gives a Lua state its functions for querying and steering the server. install_api registers the
 * player handle's metatable and fills the global tables, so it has to run before push_player makes
 * a handle. Functions that take arguments check them first and raise a Lua error on a wrong type
 * or range. They then ask live() or player_of() whether there is still a server or player to act
 * on, and answer false, nil or nothing when there is not. Many changes to the game go through the
 * routines that commands and client packets use, so scripts follow the same paths.
 */
#include "script/api_entry.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "bans/ban_commands.h"
#include "commands/admin.h"
#include "commands/dynamic.h"
#include "core/command.h"
#include "core/server.h"
#include "game/combat.h"
#include "game/intel.h"
#include "game/position.h"
#include "game/teams.h"
#include "log/log.h"
#include "log/messages.h"
#include "protocol/codec.h"
#include "protocol/packets.h"
#include "protocol/stream.h"
#include "script/host.h"
#include "script/script.h"
#include "world/building.h"
#include "world/map.h"

namespace {

// Registry key of the handle metatable. It is also the type name that luaL_checkudata compares, so
// creating and checking a handle must use this same string.
constexpr const char* HANDLE = "tessark.player";
constexpr uint8_t KILL_RESPAWN_DELAY = 5;  // as /kill
// Bounds the recursion of push_json: values at depths 0 to 32 are converted, and anything deeper
// becomes nil.
constexpr int MAX_SETTINGS_DEPTH = 32;
// Longest help text kept for a command, in bytes. A longer one is cut, not refused.
constexpr size_t HELP_MAX = 1023;

// Plain data with no destructor, so the metatable needs no __gc. An id is reused by later players;
// the serial is what tells one connection in that slot from the next.
struct PlayerHandle {
    uint8_t id;
    uint32_t serial;
};

// The server, unless the state is closing (its finalizers reach nothing).
Server* live(lua_State* L) {
    // The Script found here also owns the sandbox, whose closing flag turns every later use of the
    // server into a quiet no-op. Callers must test the result before touching it.
    Script& script = Script::of(L);
    return script.sandbox().closing() ? nullptr : &script.server();
}

// A handle argument: a type error when it is not one, null when its player is gone.
Player* need_player(lua_State* L, int idx) {
    // player_of returns null both for a wrong type and for a departed player. Checking the type
    // first splits the two: a script's mistake raises an error, while a player who left is an
    // ordinary case for the caller to handle.
    luaL_checkudata(L, idx, HANDLE);
    return player_of(L, idx);
}

// Copies the text up to its first NUL byte, so "ab\0cd" gives "ab". Numbers are accepted too,
// since luaL_checklstring converts them. Callers make their other raising checks before this one,
// because a Lua error would skip the destructor of the returned string.
std::string text_arg(lua_State* L, int idx) {
    size_t n = 0;
    const char* s = luaL_checklstring(L, idx, &n);
    return std::string(s, strnlen(s, n));
}

int32_t coordinate_arg(lua_State* L, int idx) {
    const lua_Integer v = luaL_checkinteger(L, idx);
    // Checked at full width before narrowing; otherwise 4294967296 would wrap to 0 and address a
    // real cell.
    luaL_argcheck(L, v >= INT32_MIN && v <= INT32_MAX, idx, "coordinate out of range");
    return int32_t(v);
}

// Callers that pass false for spectator_allowed use the result to pick one of two teams or as an
// index into per-team arrays, so 255 must not get through there.
uint32_t team_arg(lua_State* L, int idx, bool spectator_allowed) {
    const lua_Integer t = luaL_checkinteger(L, idx);
    luaL_argcheck(L, t == 0 || t == 1 || (spectator_allowed && t == TEAM_SPECTATOR), idx,
                  spectator_allowed ? "a team is 0, 1 or 255" : "a team is 0 or 1");
    return uint32_t(t);
}

int push_bool(lua_State* L, bool b) {
    lua_pushboolean(L, b);
    return 1;
}

// The numeric state is the index, so the order of the names is part of the mapping: state 3 gives
// "loaded", and 8 or more gives "unknown". A new state needs its name at the matching place.
const char* state_name(uint32_t state) {
    static const char* const NAMES[] = {"left",     "connected", "loading", "loaded",
                                        "choosing", "spawning",  "dead",    "ready"};
    return state < std::size(NAMES) ? NAMES[state] : "unknown";
}

// --- player handles -------------------------------------------------------

int handle_index(lua_State* L) {
    const auto* h = static_cast<const PlayerHandle*>(luaL_checkudata(L, 1, HANDLE));
    const char* key = luaL_checkstring(L, 2);
    lua_pushvalue(L, 2);
    // A raw lookup, so only names really in the methods table match and no metamethod runs. The
    // nil left by a miss is popped before going on.
    if (lua_rawget(L, lua_upvalueindex(1)) != LUA_TNIL) return 1;  // a method
    lua_pop(L, 1);
    // The id is stored in the handle itself, so it can still be read after the player has gone.
    if (std::strcmp(key, "id") == 0) {
        lua_pushinteger(L, h->id);
        return 1;
    }
    Player* p = player_of(L, 1);
    // "valid" must be answered before the null test below, since telling a script that the player
    // is gone is its whole purpose. Other fields of a departed player read as nil.
    if (std::strcmp(key, "valid") == 0) return push_bool(L, p != nullptr);
    if (!p) return 0;
    auto key_is = [&](const char* k) { return std::strcmp(key, k) == 0; };
    if (key_is("name"))
        lua_pushlstring(L, p->name.data(), p->name.size());
    else if (key_is("team"))
        lua_pushinteger(L, p->team);
    else if (key_is("kills") || key_is("score"))
        lua_pushinteger(L, p->kills);
    else if (key_is("deaths"))
        lua_pushinteger(L, p->deaths);
    else if (key_is("hp"))
        lua_pushinteger(L, p->hp);
    else if (key_is("alive"))
        lua_pushboolean(L, p->alive && p->in_game());
    else if (key_is("x"))
        lua_pushnumber(L, p->position.x);
    else if (key_is("y"))
        lua_pushnumber(L, p->position.y);
    else if (key_is("z"))
        lua_pushnumber(L, p->position.z);
    else if (key_is("state"))
        lua_pushstring(L, state_name(p->state));
    else if (key_is("in_game"))
        lua_pushboolean(L, p->in_game());
    else if (key_is("staff"))
        lua_pushboolean(L, p->is_staff());
    else if (key_is("weapon"))
        lua_pushinteger(L, p->weapon);
    else if (key_is("tool"))
        lua_pushinteger(L, p->tool);
    else if (key_is("blocks"))
        lua_pushinteger(L, p->blocks);
    else if (key_is("grenades"))
        lua_pushinteger(L, p->grenades);
    else if (key_is("color"))
        lua_pushinteger(L, color_to_rgb(p->color));
    else if (key_is("intel"))
        lua_pushboolean(L, p->has_intel != 0);
    else if (key_is("muted"))
        lua_pushboolean(L, p->muted != 0);
    else if (key_is("roles")) {
        // The roles the player is logged in as, never a password.
        lua_createtable(L, 5, 0);
        int n = 0;
        for (const Role& role : p->roles)
            if (!role.name.empty() && (p->permissions >> role.bit) & 1) {
                lua_pushlstring(L, role.name.data(), role.name.size());
                // The counter moves only when a name is stored, so the list runs from 1 without
                // holes.
                lua_rawseti(L, -2, ++n);
            }
    } else
        return 0;
    return 1;
}

// push_player makes a new userdata at each call, so two handles for one player are different
// objects and need this to compare equal. It looks only at the stored id and serial and therefore
// works for departed players too. Lua table keys do not use __eq: two equal handles are still two
// separate keys.
int handle_eq(lua_State* L) {
    const auto* a = static_cast<const PlayerHandle*>(luaL_checkudata(L, 1, HANDLE));
    const auto* b = static_cast<const PlayerHandle*>(luaL_checkudata(L, 2, HANDLE));
    return push_bool(L, a->id == b->id && a->serial == b->serial);
}

int handle_tostring(lua_State* L) {
    const auto* h = static_cast<const PlayerHandle*>(luaL_checkudata(L, 1, HANDLE));
    Player* p = player_of(L, 1);
    if (p)
        lua_pushfstring(L, "player #%d (%s)", int(h->id), p->name.c_str());
    else
        lua_pushfstring(L, "player #%d (gone)", int(h->id));
    return 1;
}

int player_send(lua_State* L) {
    Player* p = need_player(L, 1);
    const std::string text = text_arg(L, 2);
    Server* server = live(L);
    if (!p || !server) return push_bool(L, false);
    // The text goes in as an argument to "%s", never as the format, so a percent sign written by a
    // script is printed and not interpreted.
    send_server_message(*server, *p, "%s", text.c_str());
    return push_bool(L, true);
}

int player_kill(lua_State* L) {
    Player* p = need_player(L, 1);
    Server* server = live(L);
    // Only a living player in the game and on a playing team can be killed; for others the script
    // gets false and nothing changes.
    if (!p || !server || !p->in_game() || !p->alive || p->team == TEAM_SPECTATOR) return push_bool(L, false);
    // The player is passed as both killer and victim, which makes this a suicide.
    kill_player(*server, *p, *p, KILL_WEAPON, KILL_RESPAWN_DELAY, false);
    return push_bool(L, true);
}

int player_set_team(lua_State* L) {
    Player* p = need_player(L, 1);
    const uint32_t team = team_arg(L, 2, true);
    Server* server = live(L);
    if (!p || !server || !p->in_game()) return push_bool(L, false);
    // Already on that team: answered as a success without running the team change, which may have
    // side effects such as a respawn.
    if (p->team == team) return push_bool(L, true);
    // The same rules as a team change the client asks for.
    pkt::ChangeTeam change;
    change.player_id = p->id;
    change.team = uint8_t(team);
    // The stream is built on the data of this vector, so the vector has to stay alive and
    // unchanged until on_change_team returns.
    std::vector<uint8_t> bytes = packet_bytes(change);
    Stream stream(bytes.data(), uint32_t(bytes.size()));
    // Consumes the leading byte of the packet, so that on_change_team starts reading at the
    // fields.
    stream.read_u8();
    on_change_team(*server, *p, stream);
    return push_bool(L, true);
}

int player_teleport(lua_State* L) {
    Player* p = need_player(L, 1);
    const double x = luaL_checknumber(L, 2), y = luaL_checknumber(L, 3), z = luaL_checknumber(L, 4);
    Server* server = live(L);
    if (!p || !server || !p->in_game()) return push_bool(L, false);
    const Map& map = server->match.map;
    // Written as a negated list of conditions so that NaN is refused: each comparison with NaN is
    // false, which makes the whole test fail. The upper bounds are exclusive, and z may go down to
    // -3, slightly outside the map's own range. On a map with size_x 512, x = 511.5 passes and 512
    // does not.
    if (!(x >= 0 && x < map.size_x && y >= 0 && y < map.size_y && z >= -3 && z < map.size_z))
        return push_bool(L, false);
    p->position = Vector3f{float(x), float(y), float(z)};
    // The record is changed first, then the client is told. Without this message the client would
    // go on from its old position.
    send_position(*server, *p, p->position);
    return push_bool(L, true);
}

// A command of the table run as the console runs it.
void run_as_console(Server& server, CommandHandler handler, const char* word, const std::string& argument) {
    CommandCall call;
    call.from_console = true;
    call.argc = 2;
    call.argv[0] = word;
    call.argv[1] = argument;
    handler(server, call);
}

int player_kick(lua_State* L) {
    Player* p = need_player(L, 1);
    const std::string reason = lua_isnoneornil(L, 2) ? std::string() : text_arg(L, 2);
    Server* server = live(L);
    // Without a peer there is no connection to close, so this case answers false.
    if (!p || !server || !p->peer) return push_bool(L, false);
    // The reason must go out before the kick, while the player is still connected.
    if (!reason.empty()) send_server_message(*server, *p, "%s", reason.c_str());
    // Players in the game go through the console command, addressed as "#" and the id, which
    // avoids any confusion between names. One who is still connecting or loading is disconnected
    // directly, with a log line written here.
    if (p->in_game()) {
        run_as_console(*server, cmd_kick, "/kick", "#" + std::to_string(p->id));
    } else if (server->transport) {
        server->transport->disconnect(p->peer, REASON_KICKED);
        log_info("Player %s (#%hhu) has been kicked", p->name.c_str(), p->id);
    }
    return push_bool(L, true);
}

int player_ban(lua_State* L) {
    Player* p = need_player(L, 1);
    const double minutes = luaL_checknumber(L, 2);
    // Infinity and NaN are refused along with negative numbers, since none of them could be
    // written as a duration for the command.
    luaL_argcheck(L, std::isfinite(minutes) && minutes >= 0, 2, "minutes: 0 (permanent) or more");
    const std::string reason = lua_isnoneornil(L, 3) ? std::string() : text_arg(L, 3);
    Server* server = live(L);
    if (!p || !server) return push_bool(L, false);
    char duration[64];
    // Fixed notation, so a large number never gets an exponent: 10000000 becomes
    // "10000000.000000", and 1.5 becomes "1.500000".
    std::snprintf(duration, sizeof duration, "%.6f", minutes);
    // Through /ban itself, so the ban list and its writes stay in one place.
    std::string argument = "#" + std::to_string(p->id) + " " + duration;
    // With id 3, 1.5 minutes and the reason "spam", the argument ends up as "#3 1.500000 spam".
    if (!reason.empty()) argument += " " + reason;
    run_as_console(*server, cmd_ban, "/ban", argument);
    return push_bool(L, true);
}

// Shared by allow_build, allow_kill and mute, which differ only in the member they point at. The
// value follows Lua's idea of truth: nil and false clear the flag, and anything else sets it, the
// number 0 included. Leaving the argument out is an error and does not count as false.
int set_flag(lua_State* L, uint8_t Player::*flag) {
    Player* p = need_player(L, 1);
    luaL_checkany(L, 2);
    if (!p || !live(L)) return push_bool(L, false);
    p->*flag = lua_toboolean(L, 2) ? 1 : 0;
    return push_bool(L, true);
}
int player_allow_build(lua_State* L) { return set_flag(L, &Player::can_build); }
int player_allow_kill(lua_State* L) { return set_flag(L, &Player::can_kill); }
int player_mute(lua_State* L) { return set_flag(L, &Player::muted); }

int player_restock(lua_State* L) {
    Player* p = need_player(L, 1);
    Server* server = live(L);
    if (!p || !server || !p->in_game()) return push_bool(L, false);
    restock_player(*server, *p);
    return push_bool(L, true);
}

// The null pair ends the list for Lua. Adding a method here is enough to make it callable on
// handles, but its name then hides any field of that name in handle_index.
const luaL_Reg PLAYER_METHODS[] = {
    {"send", player_send},
    {"kill", player_kill},
    {"set_team", player_set_team},
    {"teleport", player_teleport},
    {"kick", player_kick},
    {"ban", player_ban},
    {"allow_build", player_allow_build},
    {"allow_kill", player_allow_kill},
    {"mute", player_mute},
    {"restock", player_restock},
    {nullptr, nullptr},
};

// --- the tessark table ----------------------------------------------------

int api_on(lua_State* L) {
    const char* event = luaL_checkstring(L, 1);
    luaL_checktype(L, 2, LUA_TFUNCTION);
    // The 2 is the stack index of the function, which add_handler takes from there. A false result
    // means the event name is unknown.
    if (!Script::of(L).add_handler(L, event, 2)) return luaL_error(L, "no event is called %s", event);
    return 0;
}

int add_timer(lua_State* L, bool repeat) {
    const double seconds = luaL_checknumber(L, 1);
    luaL_checktype(L, 2, LUA_TFUNCTION);
    const uint64_t id = Script::of(L).add_timer(L, seconds, repeat, 2);
    // Id 0 is never handed to a script, as it stands for a refused timer. The other ids are what
    // cancel expects.
    if (id == 0) return luaL_error(L, "too many timers");
    lua_pushinteger(L, lua_Integer(id));
    return 1;
}
int api_after(lua_State* L) { return add_timer(L, false); }
int api_every(lua_State* L) { return add_timer(L, true); }

int api_cancel(lua_State* L) { return push_bool(L, Script::of(L).cancel_timer(uint64_t(luaL_checkinteger(L, 1)))); }

// Turns the "roles" field into a permission mask. Nil means everyone, an integer is taken as a
// mask and trimmed to the role bits, and a table is read as a list of names. Other types raise an
// error.
uint32_t role_mask(lua_State* L, int idx) {
    if (lua_isnoneornil(L, idx)) return MASK_EVERYONE;
    if (lua_isinteger(L, idx)) return uint32_t(lua_tointeger(L, idx)) & MASK_ANY_ROLE;
    luaL_checktype(L, idx, LUA_TTABLE);
    // The position of a name is its bit number, so the order must match the role bits used in
    // permissions. {"trusted", "admin"} gives 1 | 8 = 9.
    static const char* const BITS[] = {"trusted", "guard", "moderator", "admin", "manager"};
    uint32_t mask = 0;
    bool everyone = false;
    const lua_Integer n = luaL_len(L, idx);
    // At most 16 entries are read, which bounds the loop whatever length the table reports; later
    // entries are ignored.
    for (lua_Integer i = 1; i <= n && i <= 16; ++i) {
        lua_rawgeti(L, idx, i);
        const char* name = luaL_checkstring(L, -1);
        bool known = std::strcmp(name, "everyone") == 0;
        everyone = everyone || known;
        for (uint32_t bit = 0; bit < std::size(BITS); ++bit)
            if (std::strcmp(name, BITS[bit]) == 0 || (bit == ROLE_MODERATOR && std::strcmp(name, "mod") == 0)) {
                mask |= 1u << bit;
                known = true;
            }
        if (!known) luaL_error(L, "no role is called %s", name);
        lua_pop(L, 1);
    }
    // One "everyone" in the list outweighs all the other names, but these are still checked, so a
    // misspelt role is reported either way.
    return everyone ? MASK_EVERYONE : mask;
}

// Everything that may raise a Lua error comes first, while no C++ object
// that owns memory is alive: an error jumps past destructors.
int api_command(lua_State* L) {
    Script& script = Script::of(L);
    luaL_checktype(L, 1, LUA_TTABLE);
    if (!script.loading()) return luaL_error(L, "commands are registered while the script loads");
    // Each lua_getfield leaves its value on the stack: for the single table argument, name, roles,
    // help, split and run are at 2 to 6. They are not popped, because the name and help pointers
    // are used until the end and need their strings kept alive.
    lua_getfield(L, 1, "name");
    size_t name_length = 0;
    const char* name = luaL_checklstring(L, 2, &name_length);
    bool fits = false, twice = false;
    {
        const std::string text(name, strnlen(name, name_length));
        fits = command_name_fits(text);
        for (const ScriptCommand& c : script.commands()) twice = twice || c.name == text;
    }
    if (!fits) return luaL_error(L, "a command name is a \"/\" and 1 to 28 lower-case characters");
    if (twice) return luaL_error(L, "command %s is registered twice", name);
    lua_getfield(L, 1, "roles");
    const uint32_t permissions = role_mask(L, 3);
    lua_getfield(L, 1, "help");
    size_t help_length = 0;
    const char* help = lua_isnil(L, 4) ? "" : luaL_checklstring(L, 4, &help_length);
    lua_getfield(L, 1, "split");
    // Splitting is the default: a missing field counts as true, and only an explicit false turns
    // it off.
    const bool split = lua_isnil(L, 5) || lua_toboolean(L, 5);
    lua_getfield(L, 1, "run");
    luaL_checktype(L, 6, LUA_TFUNCTION);
    // Taken last, once all fields have been accepted, so a refused command leaves no reference
    // behind.
    const int ref = script.reference(L, 6);

    ScriptCommand command;
    command.name.assign(name, strnlen(name, name_length));
    command.help.assign(help, std::min(strnlen(help, help_length), HELP_MAX));
    command.split = split;
    command.permissions = permissions;
    script.add_command(std::move(command), ref);
    return 0;
}

int api_players(lua_State* L) {
    Server* server = live(L);
    // The table is made before the server is tested, so a script can loop over the result even
    // while the state closes; it is then empty.
    lua_newtable(L);
    if (!server) return 1;
    int n = 0;
    for (uint32_t id = 0; id < MAX_PLAYERS; ++id) {
        const Player* p = server->players.get(id);
        // A slot can still hold a record whose player has left, so the state is tested as well as
        // the pointer. Handles are packed from index 1: players with ids 0 and 3 land at 1 and 2.
        if (!p || p->state == STATE_LEFT) continue;
        push_player(L, uint8_t(id));
        lua_rawseti(L, -2, ++n);
    }
    return 1;
}

int api_player(lua_State* L) {
    const lua_Integer id = luaL_checkinteger(L, 1);
    Server* server = live(L);
    // The range is tested before the id is narrowed, so a value such as 4294967296 gives nil and
    // not player 0.
    if (!server || id < 0 || id >= MAX_PLAYERS) return 0;
    const Player* p = server->players.get(uint32_t(id));
    if (!p || p->state == STATE_LEFT) return 0;
    push_player(L, uint8_t(id));
    return 1;
}

int api_broadcast(lua_State* L) {
    const std::string text = text_arg(L, 1);
    if (Server* server = live(L)) broadcast_server_message(*server, false, "%s", text.c_str());
    return 0;
}

int api_send_team(lua_State* L) {
    const uint32_t team = team_arg(L, 1, true);
    const std::string text = text_arg(L, 2);
    Server* server = live(L);
    if (!server) return 0;
    server->players.for_each([&](Player& p) {
        // Players who have a team but are not in the game yet are skipped.
        if (p.in_game() && p.team == team) send_server_message(*server, p, "%s", text.c_str());
    });
    return 0;
}

int api_reply(lua_State* L) {
    Player* p = lua_isnoneornil(L, 1) ? nullptr : need_player(L, 1);
    // Kept apart from p, because p is null in two cases: nil was passed, which means the console,
    // or the player has left, in which case the reply is dropped and must not turn up on the
    // console.
    const bool to_console = lua_isnoneornil(L, 1);
    const std::string text = text_arg(L, 2);
    Server* server = live(L);
    if (!server) return 0;
    if (to_console)
        send_reply(*server, nullptr, true, "%s", text.c_str());
    else if (p)
        send_server_message(*server, *p, "%s", text.c_str());
    return 0;
}

// Serves as both tessark.log and print. The arguments are joined with tabs into one log line that
// carries the script's name.
int api_log(lua_State* L) {
    std::string text;
    const int n = lua_gettop(L);
    for (int i = 1; i <= n; ++i) {
        if (i > 1) text += "\t";
        text += plain_text(L, i);
    }
    if (live(L)) log_info("Script %s: %s", Script::of(L).name().c_str(), text.c_str());
    return 0;
}

int api_team(lua_State* L) {
    const uint32_t team = team_arg(L, 1, false);
    Server* server = live(L);
    if (!server) return 0;
    lua_createtable(L, 0, 3);
    const std::string& name = team == 0 ? server->config.team1_name : server->config.team2_name;
    lua_pushlstring(L, name.data(), name.size());
    lua_setfield(L, -2, "name");
    lua_pushinteger(L, server->match.team_score[team]);
    lua_setfield(L, -2, "score");
    lua_pushinteger(L, server->match.team_player_count[team]);
    lua_setfield(L, -2, "players");
    return 1;
}

int api_set_score(lua_State* L) {
    const uint32_t team = team_arg(L, 1, false);
    const lua_Integer score = luaL_checkinteger(L, 2);
    // The score is stored in one byte, so 256 would become 0 without this check.
    luaL_argcheck(L, score >= 0 && score <= 255, 2, "a score is 0 to 255");
    if (Server* server = live(L)) server->match.team_score[team] = uint8_t(score);
    return 0;
}

int api_score_limit(lua_State* L) {
    Server* server = live(L);
    lua_pushinteger(L, server ? server->match.score_limit : 0);
    return 1;
}

int api_set_score_limit(lua_State* L) {
    const lua_Integer limit = luaL_checkinteger(L, 1);
    luaL_argcheck(L, limit >= 1 && limit <= 255, 1, "a score limit is 1 to 255");
    if (Server* server = live(L)) server->match.score_limit = uint8_t(limit);
    return 0;
}

int api_end_match(lua_State* L) {
    // -1 stands for a match that ends without a winner.
    int32_t winner = -1;
    if (!lua_isnoneornil(L, 1)) winner = int32_t(team_arg(L, 1, false));
    // Only leaves a request in the match, so the match does not end inside the script's call.
    if (Server* server = live(L)) server->match.end_requested = winner;
    return 0;
}

int api_set_next_map(lua_State* L) {
    const std::string name = text_arg(L, 1);
    Server* server = live(L);
    if (!server) return push_bool(L, false);
    const auto& maps = server->config.map_list;
    // The match stores the position in the list, not the name. If a map is listed twice, the first
    // entry is chosen. An unknown name leaves the next map as it was and answers false.
    for (size_t i = 0; i < maps.size(); ++i)
        if (maps[i] == name) {
            server->match.next_map = i;
            return push_bool(L, true);
        }
    return push_bool(L, false);
}

int api_maps(lua_State* L) {
    Server* server = live(L);
    lua_newtable(L);
    if (!server) return 1;
    int n = 0;
    for (const std::string& name : server->config.map_list) {
        lua_pushlstring(L, name.data(), name.size());
        lua_rawseti(L, -2, ++n);
    }
    return 1;
}

int api_map(lua_State* L) {
    Server* server = live(L);
    if (!server) return 0;
    const Match& m = server->match;
    lua_createtable(L, 0, 5);
    lua_pushlstring(L, m.map_name.data(), m.map_name.size());
    lua_setfield(L, -2, "name");
    lua_pushlstring(L, m.game_mode_name.data(), m.game_mode_name.size());
    lua_setfield(L, -2, "mode");
    lua_pushinteger(L, m.map.size_x);
    lua_setfield(L, -2, "size_x");
    lua_pushinteger(L, m.map.size_y);
    lua_setfield(L, -2, "size_y");
    lua_pushinteger(L, m.map.size_z);
    lua_setfield(L, -2, "size_z");
    return 1;
}

int api_block(lua_State* L) {
    const int32_t x = coordinate_arg(L, 1), y = coordinate_arg(L, 2), z = coordinate_arg(L, 3);
    Server* server = live(L);
    if (!server) return 0;
    const Map& map = server->match.map;
    // The order matters: solidity is looked up only on a loaded map and for a cell inside it. All
    // three failures give nil, which a script can tell from black, whose colour is 0.
    if (!map.loaded() || !map.in_bounds(x, y, z) || !map_is_solid(map, x, y, z)) return 0;
    lua_pushinteger(L, map_get_color(map, x, y, z));
    return 1;
}

int api_set_block(lua_State* L) {
    const int32_t x = coordinate_arg(L, 1), y = coordinate_arg(L, 2), z = coordinate_arg(L, 3);
    const lua_Integer color = luaL_checkinteger(L, 4);
    luaL_argcheck(L, color >= 0 && color <= 0xFFFFFF, 4, "a colour is 0xRRGGBB");
    Server* server = live(L);
    if (!server || !server->match.map.loaded()) return push_bool(L, false);
    return push_bool(L, set_block_for_all(*server, {x, y, z}, uint32_t(color)));
}

int api_clear_block(lua_State* L) {
    const int32_t x = coordinate_arg(L, 1), y = coordinate_arg(L, 2), z = coordinate_arg(L, 3);
    Server* server = live(L);
    if (!server || !server->match.map.loaded()) return push_bool(L, false);
    return push_bool(L, clear_block_for_all(*server, {x, y, z}));
}

int api_now(lua_State* L) {
    Server* server = live(L);
    // The subtraction is done on whole nanoseconds before the conversion to double, which keeps
    // more precision than converting two large clock values. 1500000000 ns after the start gives
    // 1.5.
    lua_pushnumber(L, server ? double(server->now_ns() - server->start_ns) / 1e9 : 0.0);
    return 1;
}

// Words split at blanks, in linear time whatever the text.
int api_split(lua_State* L) {
    size_t n = 0;
    const char* s = luaL_checklstring(L, 1, &n);
    lua_newtable(L);
    int count = 0;
    size_t i = 0;
    // Each round skips blanks, then takes one word, and i never moves back. "  a  bc" gives "a"
    // and "bc".
    while (i < n) {
        while (i < n && (s[i] == ' ' || s[i] == '\t')) ++i;
        const size_t start = i;
        while (i < n && s[i] != ' ' && s[i] != '\t') ++i;
        // Trailing blanks leave start equal to i, so no empty word is added at the end.
        if (i > start) {
            lua_pushlstring(L, s + start, i - start);
            lua_rawseti(L, -2, ++count);
        }
    }
    return 1;
}

const luaL_Reg API[] = {
    {"on", api_on},
    {"after", api_after},
    {"every", api_every},
    {"cancel", api_cancel},
    {"command", api_command},
    {"players", api_players},
    {"player", api_player},
    {"broadcast", api_broadcast},
    {"send_team", api_send_team},
    {"reply", api_reply},
    {"log", api_log},
    {"team", api_team},
    {"set_score", api_set_score},
    {"score_limit", api_score_limit},
    {"set_score_limit", api_set_score_limit},
    {"end_match", api_end_match},
    {"set_next_map", api_set_next_map},
    {"maps", api_maps},
    {"map", api_map},
    {"block", api_block},
    {"set_block", api_set_block},
    {"clear_block", api_clear_block},
    {"now", api_now},
    {"split", api_split},
    {nullptr, nullptr},
};

// Leaves exactly one value on the stack on each path, nil included. The object and array cases
// rely on that, since their -3 and -2 point at the table under what was just pushed.
void push_json(lua_State* L, const nlohmann::json& value, int depth) {
    // Room for a table, a key and a value at this level. Each nested call reserves its own, as Lua
    // does not grow the stack by itself for C code.
    luaL_checkstack(L, 3, "settings");
    if (depth > MAX_SETTINGS_DEPTH) {
        lua_pushnil(L);
        return;
    }
    switch (value.type()) {
        case nlohmann::json::value_t::object:
            // The 64 only limits how much is reserved in advance; larger objects are still copied
            // in full.
            lua_createtable(L, 0, int(std::min<size_t>(value.size(), 64)));
            for (auto it = value.begin(); it != value.end(); ++it) {
                lua_pushlstring(L, it.key().data(), it.key().size());
                push_json(L, it.value(), depth + 1);
                lua_rawset(L, -3);
            }
            break;
        case nlohmann::json::value_t::array: {
            lua_createtable(L, int(std::min<size_t>(value.size(), 64)), 0);
            lua_Integer i = 0;
            for (const auto& element : value) {
                push_json(L, element, depth + 1);
                // The index advances for null elements too, so positions are kept: [1, null, 3]
                // fills indexes 1 and 3 and leaves a hole at 2. In an object, a null value means
                // the key is simply absent.
                lua_rawseti(L, -2, ++i);
            }
            break;
        }
        case nlohmann::json::value_t::string: {
            const std::string& s = value.get_ref<const std::string&>();
            lua_pushlstring(L, s.data(), s.size());
            break;
        }
        case nlohmann::json::value_t::boolean:
            lua_pushboolean(L, value.get<bool>());
            break;
        case nlohmann::json::value_t::number_integer:
            lua_pushinteger(L, lua_Integer(value.get<int64_t>()));
            break;
        case nlohmann::json::value_t::number_unsigned: {
            const uint64_t u = value.get<uint64_t>();
            // Lua integers are signed 64-bit. A larger value becomes a float, which may lose low
            // digits but does not turn negative.
            if (u <= uint64_t(INT64_MAX))
                lua_pushinteger(L, lua_Integer(u));
            else
                lua_pushnumber(L, double(u));
            break;
        }
        case nlohmann::json::value_t::number_float:
            lua_pushnumber(L, value.get<double>());
            break;
        default:
            lua_pushnil(L);
            break;
    }
}

}  // namespace

void push_player(lua_State* L, uint8_t id) {
    auto* h = static_cast<PlayerHandle*>(lua_newuserdatauv(L, sizeof(PlayerHandle), 0));
    h->id = id;
    // The serial is read when the handle is made, which ties it to the connection holding the id
    // at that moment. Whether there is such a player is not checked here; player_of does that at
    // each use.
    h->serial = Script::of(L).host().serial(id);
    luaL_setmetatable(L, HANDLE);
}

Player* player_of(lua_State* L, int idx) {
    // luaL_testudata gives null where luaL_checkudata would raise, so nil or any other value is
    // simply no player.
    const auto* h = static_cast<const PlayerHandle*>(luaL_testudata(L, idx, HANDLE));
    if (!h) return nullptr;
    Script& script = Script::of(L);
    // Closing is tested first, so the host and the server are not consulted while the state shuts
    // down. If slot 3 is taken by a new connection, its serial has changed and old handles to 3
    // find nobody.
    if (script.sandbox().closing() || script.host().serial(h->id) != h->serial) return nullptr;
    Player* p = script.server().players.get(h->id);
    return p && p->state != STATE_LEFT ? p : nullptr;
}

void install_api(lua_State* L, const nlohmann::json& settings) {
    luaL_newmetatable(L, HANDLE);
    luaL_newlib(L, PLAYER_METHODS);
    // The methods table just made becomes the closure's upvalue and leaves the stack, so the
    // metatable is again at -2 for lua_setfield.
    lua_pushcclosure(L, handle_index, 1);
    lua_setfield(L, -2, "__index");
    lua_pushcfunction(L, handle_eq);
    lua_setfield(L, -2, "__eq");
    lua_pushcfunction(L, handle_tostring);
    lua_setfield(L, -2, "__tostring");
    // Scripts cannot reach the metatable through getmetatable.
    lua_pushboolean(L, 0);
    lua_setfield(L, -2, "__metatable");
    lua_pop(L, 1);

    luaL_newlib(L, API);
    const std::string& name = Script::of(L).name();
    lua_pushlstring(L, name.data(), name.size());
    lua_setfield(L, -2, "script");
    lua_pushinteger(L, TEAM_SPECTATOR);
    lua_setfield(L, -2, "SPECTATOR");
    lua_setglobal(L, "tessark");

    // Depth 0 is the settings value itself. The script gets a copy, so changes it makes to the
    // table do not reach the JSON object.
    push_json(L, settings, 0);
    lua_setglobal(L, "settings");

    lua_pushcfunction(L, api_log);
    lua_setglobal(L, "print");
}
