// One loaded script: its sandboxed state, the handlers it registered for the
// game events, its timers and its commands, and the fault count of each, so
// that a handler that keeps failing is switched off.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>

#include "core/command.h"
#include "events/game_event.h"
#include "script/sandbox.h"

struct Server;
class ScriptHost;

// A Lua function the server calls back, and how it has fared.
struct ScriptCallback {
    int ref = LUA_NOREF;  // in the state's registry
    std::string what;     // "the hit handler", "a timer", "/votekick"
    uint32_t faults_in_row = 0;
    std::deque<uint64_t> recent_faults;  // clock times within the last minute
    bool disabled = false;
};

struct ScriptTimer {
    uint64_t due_ns = 0;
    uint64_t period_ns = 0;  // 0: once
    ScriptCallback callback;
    // A timer cancelled while its own function runs goes once that returns.
    bool running = false, cancelled = false;
};

struct ScriptCommand {
    std::string name, help;
    bool split = true;
    uint32_t permissions = 0;
    ScriptCallback callback;
};

// A script's name: what config.json enables and scripts/NAME.lua holds.
bool script_name_fits(const std::string& name);

class Script {
  public:
    // Makes the state, gives it the API and its settings (a JSON object's
    // text), and runs the text once. Null, with the error, when any of it fails.
    static std::unique_ptr<Script> load(Server& server, ScriptHost& host, const std::string& name,
                                        const std::string& text, const std::string& settings_json,
                                        const SandboxLimits& limits, std::string& error);
    ~Script();

    const std::string& name() const { return name_; }
    bool handles(size_t kind) const { return !handlers_[kind].empty(); }
    // Hands the event to this script's handlers for its kind, in the order they were registered.
    void deliver(GameEvent& event);
    // Runs the timers that are due.
    void run_timers(uint64_t now_ns);
    // Runs command number `index` of commands().
    void run_command(size_t index, CommandCall& call);
    const std::deque<ScriptCommand>& commands() const { return commands_; }
    size_t timer_count() const { return timers_.size(); }

    // For the API functions (script/api.cpp).
    Server& server() { return server_; }
    ScriptHost& host() { return host_; }
    LuaSandbox& sandbox() { return sandbox_; }
    bool loading() const { return loading_; }
    static Script& of(lua_State* L) { return *static_cast<Script*>(LuaSandbox::of(L).owner()); }
    // Registers the function at idx; false when the event name is unknown.
    bool add_handler(lua_State* L, const char* event, int idx);
    // A new timer for the function at idx; its id, or 0 when there are too many.
    uint64_t add_timer(lua_State* L, double seconds, bool repeat, int idx);
    bool cancel_timer(uint64_t id);
    // A registry reference to the value at idx (may raise, so taken before
    // anything is built around it).
    int reference(lua_State* L, int idx);
    void add_command(ScriptCommand command, int ref);

    // Calls the callback's function with the nargs values on top of the
    // stack, inside the state's budget; logs a fault and counts it. Returns
    // whether it succeeded, with nresults values left on the stack then (and
    // nothing on failure).
    bool call(ScriptCallback& callback, int nargs, int nresults, const char* during);

  private:
    Script(Server& server, ScriptHost& host, const std::string& name, const SandboxLimits& limits);
    // Runs fn(L) with ctx as a light userdata under protection; an error is
    // logged against `during`. Returns whether it succeeded.
    bool protect(lua_CFunction fn, void* ctx, const char* during);
    void fault(ScriptCallback* callback, int status, const char* during);

    Server& server_;
    ScriptHost& host_;
    std::string name_;
    LuaSandbox sandbox_;
    bool loading_ = false;
    // Deques: a handler may register more while it runs without moving the others.
    std::array<std::deque<ScriptCallback>, GAME_EVENT_KINDS> handlers_;
    std::map<uint64_t, ScriptTimer> timers_;
    uint64_t next_timer_id_ = 1;
    std::deque<ScriptCommand> commands_;

    friend int deliver_event(lua_State* L);
    friend int run_due_timers(lua_State* L);
    friend int run_script_command(lua_State* L);
};

// The kinds scripts see: all but the last, the cell changes, which are for
// the journal alone (a script changes cells through the api and hears of
// builds and destroys by their own events).
constexpr size_t SCRIPT_EVENT_KINDS = GAME_EVENT_KINDS - 1;
static_assert(std::is_same_v<std::variant_alternative_t<SCRIPT_EVENT_KINDS, GameEvent>, BlocksChangedEvent>);
// The event names scripts register for, by the index of the kind in GameEvent.
extern const std::array<const char*, SCRIPT_EVENT_KINDS> EVENT_NAMES;
