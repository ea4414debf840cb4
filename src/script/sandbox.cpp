#include "script/sandbox.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The count hook fires this often; each time it takes these instructions
// from the budget and looks at the clock.
constexpr int HOOK_STEP = 256;

uint64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000ull + uint64_t(ts.tv_nsec);
}

// The libraries a script may use; everything else stays closed.
const luaL_Reg OPEN_LIBRARIES[] = {
    {LUA_GNAME, luaopen_base},       {LUA_TABLIBNAME, luaopen_table}, {LUA_STRLIBNAME, luaopen_string},
    {LUA_MATHLIBNAME, luaopen_math}, {LUA_UTF8LIBNAME, luaopen_utf8},
};

// Base functions that load code, reach files or steer the collector. Nulled
// here, with no loader left behind that could bring them back.
const char* const REMOVED_GLOBALS[] = {"load",   "loadfile", "dofile", "require", "collectgarbage", "loadstring",
                                       "module", "package",  "io",     "os",      "debug",          "coroutine"};
// Binary packing (its repeat counts and paddings run long inside C) and the
// bytecode dump.
const char* const REMOVED_STRING[] = {"dump", "pack", "unpack", "packsize"};

int open_sandbox(lua_State* L) {
    for (const luaL_Reg& lib : OPEN_LIBRARIES) {
        luaL_requiref(L, lib.name, lib.func, 1);
        lua_pop(L, 1);
    }
    for (const char* name : REMOVED_GLOBALS) {
        lua_pushnil(L);
        lua_setglobal(L, name);
    }
    lua_getglobal(L, LUA_STRLIBNAME);
    for (const char* name : REMOVED_STRING) {
        lua_pushnil(L);
        lua_setfield(L, -2, name);
    }
    lua_pop(L, 1);
    // The loaded-modules table of luaL_requiref would hand the libraries back
    // whole; nothing needs it after this.
    lua_pushnil(L);
    lua_setfield(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);
    install_string_guards(L);
    return 0;
}

}  // namespace

LuaSandbox::LuaSandbox(const SandboxLimits& limits, void* owner) : limits_(limits), owner_(owner) {
    lua_State* L = lua_newstate(&LuaSandbox::allocate, this);
    if (!L) return;
    *static_cast<LuaSandbox**>(lua_getextraspace(L)) = this;
    // Opening the libraries allocates, so it runs protected like everything else.
    begin_call(true);
    lua_pushcfunction(L, open_sandbox);
    const int status = lua_pcall(L, 0, 0, 0);
    end_call();
    if (status != LUA_OK) {
        closing_ = true;
        lua_close(L);
        return;
    }
    lua_sethook(L, &LuaSandbox::hook, LUA_MASKCOUNT, HOOK_STEP);
    L_ = L;
}

LuaSandbox::~LuaSandbox() {
    if (!L_) return;
    // Finalizers run while the state closes; they get a small budget and no server.
    closing_ = true;
    depth_ = 0;
    begin_call(false);
    lua_close(L_);
}

void LuaSandbox::begin_call(bool loading) {
    if (depth_++ != 0) return;
    stop_ = SandboxStop::None;
    remaining_ = int64_t(loading ? limits_.load_instructions : limits_.call_instructions);
    deadline_ns_ = monotonic_ns() + (loading ? limits_.load_time_ns : limits_.call_time_ns);
    if (L_) lua_sethook(L_, &LuaSandbox::hook, LUA_MASKCOUNT, HOOK_STEP);
}

void LuaSandbox::end_call() {
    if (depth_ > 0) --depth_;
}

bool LuaSandbox::out_of_time() { return monotonic_ns() > deadline_ns_; }

void LuaSandbox::charge(lua_State* L, double instructions) {
    if (!(instructions < double(remaining_))) {
        remaining_ = 0;
        stop_ = SandboxStop::Instructions;
        luaL_error(L, "instruction budget exceeded");
    }
    remaining_ -= int64_t(instructions);
}

void LuaSandbox::hook(lua_State* L, lua_Debug* ar) {
    LuaSandbox& self = of(L);
    self.remaining_ -= HOOK_STEP;
    const bool spent = self.remaining_ <= 0;
    if (!spent && !self.out_of_time()) return;
    if (self.stop_ == SandboxStop::None) self.stop_ = spent ? SandboxStop::Instructions : SandboxStop::Time;
    // From now on every instruction stops again, so a pcall inside the
    // script cannot catch the stop and go on.
    lua_sethook(L, &LuaSandbox::hook, LUA_MASKCOUNT, 1);
    lua_getinfo(L, "Sl", ar);
    luaL_error(L, "%s:%d: %s", ar->short_src, ar->currentline,
               self.stop_ == SandboxStop::Time ? "time budget exceeded" : "instruction budget exceeded");
}

void* LuaSandbox::allocate(void* ud, void* ptr, size_t osize, size_t nsize) {
    LuaSandbox& self = *static_cast<LuaSandbox*>(ud);
    if (nsize == 0) {
        if (ptr) self.used_ -= osize;
        std::free(ptr);
        return nullptr;
    }
    // A new object's osize is its type: a string longer than the cap is refused.
    if (!ptr && osize == LUA_TSTRING && nsize > self.limits_.string_bytes + 64) {
        self.stop_ = SandboxStop::Memory;
        return nullptr;
    }
    const size_t old = ptr ? osize : 0;
    if (nsize > old && self.used_ - old + nsize > self.limits_.memory_bytes) {
        self.stop_ = SandboxStop::Memory;
        return nullptr;
    }
    void* grown = std::realloc(ptr, nsize);
    if (!grown) {
        if (nsize > old) return nullptr;
        grown = ptr;  // a block that could not shrink is still good
    }
    self.used_ = self.used_ - old + nsize;
    return grown;
}

std::string plain_text(lua_State* L, int idx) {
    // lua_tolstring would turn a number on the stack into a string in place.
    if (lua_type(L, idx) == LUA_TNUMBER) {
        char buffer[64];
        if (lua_isinteger(L, idx)) {
            std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(lua_tointeger(L, idx)));
            return buffer;
        }
        std::snprintf(buffer, sizeof buffer, "%.14g", double(lua_tonumber(L, idx)));
        // As Lua shows a float that looks like an integer.
        if (!std::strpbrk(buffer, ".eEni")) std::strcat(buffer, ".0");
        return buffer;
    }
    if (lua_type(L, idx) == LUA_TSTRING) {
        size_t length = 0;
        const char* s = lua_tolstring(L, idx, &length);
        return std::string(s, length);
    }
    if (lua_type(L, idx) == LUA_TBOOLEAN) return lua_toboolean(L, idx) ? "true" : "false";
    return luaL_typename(L, idx);
}
