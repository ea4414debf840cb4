// One sandboxed Lua 5.4 state: its own allocator with a byte cap (and a cap
// on any one string), only the base, table, string, math and utf8 libraries,
// nothing that reaches a file, the process or bytecode, and a budget of
// instructions (with a clock behind it) for every call from the server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <lua.hpp>

struct SandboxLimits {
    size_t memory_bytes = 16u << 20;          // the whole state
    size_t string_bytes = 64u << 10;          // any one string
    uint64_t call_instructions = 500'000;     // one handler, timer or command call
    uint64_t load_instructions = 10'000'000;  // running the script's text once
    // A backstop for calls whose instructions are few but costly (long
    // strings compared in a loop): the call stops once this much time passed.
    uint64_t call_time_ns = 10'000'000;
    uint64_t load_time_ns = 100'000'000;
};

// Why the last call into the state stopped, when the sandbox stopped it.
enum class SandboxStop : uint8_t { None, Instructions, Time, Memory };

class LuaSandbox {
  public:
    // owner is kept in the state's extra space for the C functions to find.
    LuaSandbox(const SandboxLimits& limits, void* owner);
    ~LuaSandbox();
    LuaSandbox(const LuaSandbox&) = delete;
    LuaSandbox& operator=(const LuaSandbox&) = delete;

    // Null when the state could not be made (or the libraries not opened).
    lua_State* state() const { return L_; }
    const SandboxLimits& limits() const { return limits_; }
    size_t used_bytes() const { return used_; }

    // Starts the budget of an outermost call (nested calls share it).
    void begin_call(bool loading);
    void end_call();
    int depth() const { return depth_; }
    SandboxStop stop() const { return stop_; }
    // Charges work done inside a C function to the budget; raises a Lua
    // error in L when it is more than what is left.
    void charge(lua_State* L, double instructions);
    // Whether the sandbox is closing: the server's API does nothing then.
    bool closing() const { return closing_; }

    static LuaSandbox& of(lua_State* L) { return **static_cast<LuaSandbox**>(lua_getextraspace(L)); }
    void* owner() const { return owner_; }

  private:
    static void* allocate(void* ud, void* ptr, size_t osize, size_t nsize);
    static void hook(lua_State* L, lua_Debug* ar);
    bool out_of_time();

    SandboxLimits limits_;
    void* owner_;
    lua_State* L_ = nullptr;
    size_t used_ = 0;
    int depth_ = 0;
    int64_t remaining_ = 0;
    uint64_t deadline_ns_ = 0;
    SandboxStop stop_ = SandboxStop::None;
    bool closing_ = false;
};

// The text of the value at idx without calling any metamethod: strings,
// numbers and booleans as they are, anything else by its type name.
std::string plain_text(lua_State* L, int idx);

// The library functions that can run long inside C, where the count hook
// never fires, wrapped so that their work is charged to the call's budget
// before they start: pattern matching by the worst case of its pattern,
// string.rep by its result (and refused beyond the string cap), and the table
// functions by the elements they walk (script/sandbox_guards.cpp).
// Replaces string.find, match, gmatch, gsub and rep and table.sort, insert,
// remove, concat, move and unpack in the state's libraries.
void install_string_guards(lua_State* L);

// The worst-case steps of matching a pattern against a subject of this many
// bytes (plain: a search for the text as it is).
double pattern_steps(const char* pattern, size_t pattern_length, size_t subject_length, bool anchorable, bool plain);
