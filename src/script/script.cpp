/*
 * Runs one script in its own Lua state: its text once at load, then the functions it registered
 * for events, timers and commands. Each entry from the server has two layers. protect runs a C
 * function that prepares the arguments, where a Lua error may be raised, and call runs each script
 * function in a pcall of its own, so one fault does not end the rest. Both bracket their work with
 * begin_call and end_call, so everything inside one protect shares one budget. Faults are logged,
 * and a callback that keeps failing is disabled.
 */
#include "script/script.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/server.h"
#include "log/log.h"
#include "log/messages.h"
#include "script/api_entry.h"
#include "script/event_args.h"

// The order must match the alternatives of GameEvent: add_handler files a handler under the
// position of its name, and deliver_event looks it up by event.index(). "tick" is at 18, for
// example.
const std::array<const char*, SCRIPT_EVENT_KINDS> EVENT_NAMES = {
    "connect",
    "join",
    "spawn",
    "leave",
    "chat",
    "hit",
    "blast",
    "kill",
    "build",
    "destroy",
    "line",
    "grenade_throw",
    "grenade_explode",
    "intel_pickup",
    "intel_drop",
    "intel_capture",
    "match_end",
    "map_start",
    "tick",
    "team_change",
};

namespace {

constexpr uint64_t NS_PER_SECOND = 1'000'000'000ull;
constexpr uint64_t FAULT_WINDOW_NS = 60 * NS_PER_SECOND;
constexpr uint32_t FAULTS_IN_ROW_LIMIT = 3;
// Catches a callback that fails only now and then: a success clears faults_in_row but leaves this
// count alone.
constexpr size_t FAULTS_PER_MINUTE_LIMIT = 5;
constexpr size_t MAX_TIMERS = 256;
constexpr size_t MAX_HANDLERS_PER_EVENT = 64;
// Events raised by a script's own calls reach it again, this deep at most.
constexpr int MAX_DEPTH = 4;
// Shortest period of a repeating timer: the game step.
constexpr double MIN_PERIOD_S = 0.01;
constexpr size_t ERROR_TEXT_MAX = 400;

std::string cut_error(std::string text) {
    if (text.size() > ERROR_TEXT_MAX) {
        text.resize(ERROR_TEXT_MAX);
        text += "...";
    }
    return text;
}

}  // namespace

bool script_name_fits(const std::string& name) {
    if (name.empty() || name.size() > 32) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
    return name[0] != '-';
}

// The sandbox keeps this pointer as its owner, so a Script must stay at one address for its whole
// life.
Script::Script(Server& server, ScriptHost& host, const std::string& name, const SandboxLimits& limits)
    : server_(server), host_(host), name_(name), sandbox_(limits, this) {}

Script::~Script() = default;

namespace {

struct LoadContext {
    const nlohmann::json* settings;
};

int install(lua_State* L) {
    const auto* ctx = static_cast<const LoadContext*>(lua_touserdata(L, 1));
    install_api(L, *ctx->settings);
    return 0;
}

}  // namespace

std::unique_ptr<Script> Script::load(Server& server, ScriptHost& host, const std::string& name, const std::string& text,
                                     const std::string& settings_json, const SandboxLimits& limits,
                                     std::string& error) {
    if (!script_name_fits(name)) {
        error = "script " + name + ": a name is 1 to 32 of a-z, 0-9, _ and -";
        return nullptr;
    }
    nlohmann::json settings = nlohmann::json::parse(settings_json, nullptr, false);
    // Settings that do not parse, or are not an object, become an empty object; the script still
    // loads.
    if (settings.is_discarded() || !settings.is_object()) settings = nlohmann::json::object();

    std::unique_ptr<Script> script(new Script(server, host, name, limits));
    lua_State* L = script->sandbox_.state();
    if (!L) {
        error = "script " + name + ": its state could not be made";
        return nullptr;
    }
    // While this is set, protect gives the larger load budget.
    script->loading_ = true;
    LoadContext ctx{&settings};
    if (!script->protect(install, &ctx, "setting up")) {
        error = "script " + name + ": its state could not be set up";
        return nullptr;
    }
    const std::string chunk_name = "@scripts/" + name + ".lua";
    // "t": text only. A precompiled chunk can be made to break the machine.
    int status = luaL_loadbufferx(L, text.data(), text.size(), chunk_name.c_str(), "t");
    if (status == LUA_OK) {
        script->sandbox_.begin_call(true);
        status = lua_pcall(L, 0, 0, 0);
        script->sandbox_.end_call();
    }
    script->loading_ = false;
    if (status != LUA_OK) {
        // A failed compile and a failed run both end here, each with one error value on the stack.
        error = "script " + name + ": " +
                (status == LUA_ERRMEM ? std::string("out of memory") : cut_error(plain_text(L, -1)));
        lua_pop(L, 1);
        return nullptr;
    }
    return script;
}

// Runs fn with ctx as its light userdata argument. The two pushes before the pcall allocate
// nothing, so they cannot raise outside it. An error here is logged but counts against no
// callback, and the stack is back at its old height either way.
bool Script::protect(lua_CFunction fn, void* ctx, const char* during) {
    lua_State* L = sandbox_.state();
    if (!L || sandbox_.closing()) return false;
    const int top = lua_gettop(L);
    if (!lua_checkstack(L, 4)) return false;
    lua_pushcfunction(L, fn);
    lua_pushlightuserdata(L, ctx);
    sandbox_.begin_call(loading_);
    const int status = lua_pcall(L, 1, 0, 0);
    sandbox_.end_call();
    if (status != LUA_OK) fault(nullptr, status, during);
    lua_settop(L, top);
    return status == LUA_OK;
}

// Expects nargs arguments on top of the stack. Leaves nresults values on true and nothing on
// false. It does not look at disabled; that is up to the callers.
bool Script::call(ScriptCallback& callback, int nargs, int nresults, const char* during) {
    lua_State* L = sandbox_.state();
    lua_rawgeti(L, LUA_REGISTRYINDEX, callback.ref);
    // Moves the function below its arguments: with two of them, a b f becomes f a b.
    lua_insert(L, -(nargs + 1));
    sandbox_.begin_call(false);
    const int status = lua_pcall(L, nargs, nresults, 0);
    sandbox_.end_call();
    if (status != LUA_OK) {
        fault(&callback, status, during);
        lua_pop(L, 1);
        return false;
    }
    callback.faults_in_row = 0;
    return true;
}

void Script::fault(ScriptCallback* callback, int status, const char* during) {
    lua_State* L = sandbox_.state();
    std::string message;
    if (status == LUA_ERRMEM) {
        // Memory means the sandbox refused the block because of a cap; otherwise the system had
        // none to give.
        message = sandbox_.stop() == SandboxStop::Memory
                      ? "out of memory (the cap is " + std::to_string(sandbox_.limits().memory_bytes >> 20) +
                            " MiB, a string at most " + std::to_string(sandbox_.limits().string_bytes >> 10) + " KiB)"
                      : "out of memory";
        // What is left is most likely garbage; make room for the next call.
        lua_gc(L, LUA_GCCOLLECT);
    } else {
        message = cut_error(plain_text(L, -1));
    }
    const std::string what = callback ? callback->what : std::string();
    log_warning("Script %s: %s (%s%s%s)", name_.c_str(), message.c_str(), during, callback ? ", " : "", what.c_str());
    if (!callback) return;
    const uint64_t now = server_.now_ns();
    callback->faults_in_row++;
    callback->recent_faults.push_back(now);
    while (!callback->recent_faults.empty() && now - callback->recent_faults.front() > FAULT_WINDOW_NS)
        callback->recent_faults.pop_front();
    // Faults at 0, 10, 20, 30 and 40 s disable the callback at the fifth, even with successes
    // between. With faults at 0, 20, 40, 61 and 70 s the first has left the window, four remain
    // and it stays on.
    if (callback->faults_in_row >= FAULTS_IN_ROW_LIMIT || callback->recent_faults.size() >= FAULTS_PER_MINUTE_LIMIT) {
        callback->disabled = true;
        log_warning("Script %s: %s disabled after repeated faults", name_.c_str(), callback->what.c_str());
    }
}

// Returns false when no event has this name, and raises a Lua error when the event's list is full.
// Handlers run in the order they were added.
bool Script::add_handler(lua_State* L, const char* event, int idx) {
    for (size_t kind = 0; kind < EVENT_NAMES.size(); ++kind) {
        if (std::string_view(EVENT_NAMES[kind]) != event) continue;
        if (handlers_[kind].size() >= MAX_HANDLERS_PER_EVENT) luaL_error(L, "too many handlers for %s", event);
        // The reference first: it may raise, and an error jumps past destructors.
        const int ref = reference(L, idx);
        ScriptCallback callback;
        callback.what = std::string("the ") + EVENT_NAMES[kind] + " handler";
        callback.ref = ref;
        handlers_[kind].push_back(std::move(callback));
        return true;
    }
    return false;
}

uint64_t Script::add_timer(lua_State* L, double seconds, bool repeat, int idx) {
    if (timers_.size() >= MAX_TIMERS) return 0;
    // Written with a negation so that NaN fails too. The upper bound keeps the nanoseconds near
    // 3.2e16, well within 64 bits.
    if (!(seconds >= 0.0) || seconds > 86400.0 * 365) luaL_error(L, "a timer's delay is 0 to a year in seconds");
    // Without this a repeat of 0 would get period_ns 0, which run_due_timers takes for a one-shot
    // timer.
    if (repeat && seconds < MIN_PERIOD_S) seconds = MIN_PERIOD_S;
    const uint64_t delay = uint64_t(std::llround(seconds * double(NS_PER_SECOND)));
    const int ref = reference(L, idx);
    ScriptTimer timer;
    timer.due_ns = server_.now_ns() + delay;
    timer.period_ns = repeat ? delay : 0;
    timer.callback.what = repeat ? "a repeating timer" : "a timer";
    timer.callback.ref = ref;
    const uint64_t id = next_timer_id_++;
    timers_.emplace(id, std::move(timer));
    return id;
}

bool Script::cancel_timer(uint64_t id) {
    auto found = timers_.find(id);
    if (found == timers_.end() || found->second.cancelled) return false;
    // Only a repeating timer can be found running. Erasing it now would destroy the callback that
    // call is still using, so run_due_timers erases it afterwards.
    if (found->second.running) {
        found->second.cancelled = true;
        return true;
    }
    luaL_unref(sandbox_.state(), LUA_REGISTRYINDEX, found->second.callback.ref);
    timers_.erase(found);
    return true;
}

// luaL_ref pops what it stores, so a copy is pushed and the value at idx stays.
int Script::reference(lua_State* L, int idx) {
    lua_pushvalue(L, idx);
    return luaL_ref(L, LUA_REGISTRYINDEX);
}

void Script::add_command(ScriptCommand command, int ref) {
    command.callback.what = command.name;
    command.callback.ref = ref;
    commands_.push_back(std::move(command));
}

// The protected part of deliver: the table, each handler, the read-back.
struct DeliverContext {
    Script* script;
    GameEvent* event;
};

// All handlers get the same table, so each sees the changes of those before it, and the result is
// read back once at the end.
int deliver_event(lua_State* L) {
    auto* ctx = static_cast<DeliverContext*>(lua_touserdata(L, 1));
    Script& script = *ctx->script;
    GameEvent& event = *ctx->event;
    const size_t kind = event.index();
    push_event(L, event);
    const int table = lua_gettop(L);
    auto& handlers = script.handlers_[kind];
    bool refused = false;
    int reason = 0;
    for (size_t i = 0; i < handlers.size() && !refused; ++i) {
        if (handlers[i].disabled) continue;
        lua_pushvalue(L, table);
        if (!script.call(handlers[i], 1, 2, "event")) continue;
        // Only a real false refuses. A handler that returns nothing yields nil, which
        // lua_toboolean alone would also take for false.
        if (lua_isboolean(L, -2) && !lua_toboolean(L, -2)) {
            refused = true;
            // The results stay on the stack so that this index holds for read_back. With the
            // context at 1 and the table at 2, the first handler's false is at 3 and its reason at
            // 4.
            reason = lua_gettop(L);
        } else {
            lua_pop(L, 2);
        }
    }
    read_back(L, table, event, refused, reason);
    return 0;
}

void Script::deliver(GameEvent& event) {
    // Each delivery adds two to the depth, one in protect and one in call. An event raised by a
    // handler arrives at depth 2 and is delivered; one raised by the handler of that event arrives
    // at 4 and is dropped.
    if (sandbox_.depth() >= MAX_DEPTH) {
        log_warning("Script %s: %s event raised too deep inside its own calls, not delivered", name_.c_str(),
                    EVENT_NAMES[event.index()]);
        return;
    }
    DeliverContext ctx{this, &event};
    protect(deliver_event, &ctx, EVENT_NAMES[event.index()]);
}

struct TimerContext {
    Script* script;
    uint64_t now_ns;
};

int run_due_timers(lua_State* L) {
    auto* ctx = static_cast<TimerContext*>(lua_touserdata(L, 1));
    Script& script = *ctx->script;
    // The ids are collected first because a timer's function may add or cancel timers. A timer
    // added meanwhile waits for the next run, even with a delay of 0.
    std::vector<uint64_t> due;
    for (const auto& [id, timer] : script.timers_)
        if (timer.due_ns <= ctx->now_ns) due.push_back(id);
    for (uint64_t id : due) {
        auto found = script.timers_.find(id);
        if (found == script.timers_.end()) continue;  // cancelled by an earlier one
        ScriptTimer& timer = found->second;
        if (timer.period_ns == 0) {
            // A one-shot timer is gone before it runs: its function may set another.
            ScriptTimer once = std::move(timer);
            script.timers_.erase(found);
            script.call(once.callback, 0, 0, "timer");
            // Released here because the timer has left timers_, where cancel_timer would look for
            // it.
            luaL_unref(L, LUA_REGISTRYINDEX, once.callback.ref);
            continue;
        }
        // Counted from the due time, so small delays do not add up. With a period of 1 s and due
        // at 10 s, a run at 10.2 s sets 11 s; a run at 13.5 s finds 11 s past and sets 14.5 s.
        timer.due_ns += timer.period_ns;
        if (timer.due_ns <= ctx->now_ns) timer.due_ns = ctx->now_ns + timer.period_ns;  // fell behind: no burst
        // The node stays while its function runs: a cancel only marks it.
        timer.running = true;
        script.call(timer.callback, 0, 0, "timer");
        timer.running = false;
        if (timer.cancelled || timer.callback.disabled) {
            // cancel_timer returns early for a timer already marked, so the mark is cleared to let
            // it erase this one.
            timer.cancelled = false;
            script.cancel_timer(id);
        }
    }
    return 0;
}

void Script::run_timers(uint64_t now_ns) {
    bool any = false;
    // Looked through without entering Lua, so a tick with nothing due starts no protected call.
    for (const auto& entry : timers_) any = any || (entry.second.due_ns <= now_ns && !entry.second.cancelled);
    if (!any) return;
    TimerContext ctx{this, now_ns};
    protect(run_due_timers, &ctx, "timers");
}

struct CommandContext {
    Script* script;
    size_t index;
    CommandCall* call;
};

int run_script_command(lua_State* L) {
    auto* ctx = static_cast<CommandContext*>(lua_touserdata(L, 1));
    Script& script = *ctx->script;
    ScriptCommand& command = script.commands_[ctx->index];
    const CommandCall& call = *ctx->call;
    if (call.player)
        push_player(L, call.player->id);
    else
        lua_pushnil(L);
    // argv[0] is left out, so argv[1] lands at Lua index 1: with argc 3 the table holds two texts.
    lua_createtable(L, call.argc > 1 ? call.argc - 1 : 0, 0);
    for (int i = 1; i < call.argc; ++i) {
        const std::string& arg = call.argv[size_t(i)];
        lua_pushlstring(L, arg.data(), arg.size());
        lua_rawseti(L, -2, i);
    }
    script.call(command.callback, 2, 0, "command");
    return 0;
}

void Script::run_command(size_t index, CommandCall& call) {
    if (index >= commands_.size()) return;
    if (commands_[index].callback.disabled) {
        send_reply(server_, call.player, call.from_console, "Command %s is disabled after repeated faults",
                   commands_[index].name.c_str());
        return;
    }
    CommandContext ctx{this, index, &call};
    protect(run_script_command, &ctx, "command");
}
