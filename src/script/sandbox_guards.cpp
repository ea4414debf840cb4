#include "script/sandbox.h"

#include <cmath>
#include <cstring>

namespace {

// Matching steps are cheaper than instructions: this many make one.
constexpr double STEPS_PER_INSTRUCTION = 8.0;
// Elements a table function moves or compares per instruction charged.
constexpr double ELEMENTS_PER_INSTRUCTION = 1.0;

bool has_specials(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (std::strchr("^$*+?.([%-", p[i])) return true;
    return false;
}

// Past the set that starts at p[i] == '['; the first character after "[" or
// "[^" belongs to the set whatever it is, as the matcher reads it.
size_t skip_set(const char* p, size_t n, size_t i) {
    ++i;
    if (i < n && p[i] == '^') ++i;
    do {
        if (i >= n) return n;
        if (p[i++] == '%' && i < n) ++i;
    } while (i < n && p[i] != ']');
    return i + 1;
}

}  // namespace

double pattern_steps(const char* p, size_t n, size_t subject_length, bool anchorable, bool plain) {
    const double length = double(subject_length) + 1.0;
    if (plain || !has_specials(p, n)) return length * double(n > 0 ? n : 1);
    size_t i = 0;
    bool anchored = false;
    if (anchorable && n > 0 && p[0] == '^') {
        anchored = true;
        i = 1;
    }
    // Every repeated item can try each length of what is left, and every
    // item after it again for each: the worst case is length to the power
    // of the items (one more for each start when not anchored).
    int items = 0, optional = 0;
    while (i < n) {
        const char c = p[i];
        if (c == '(' || c == ')') {
            ++i;
            continue;
        }
        if (c == '%') {
            if (i + 1 >= n) break;
            const char d = p[i + 1];
            if (d == 'b') {
                ++items;
                i += 4;
                continue;
            }
            if (d == 'f') {
                i = skip_set(p, n, i + 2);
                continue;
            }
            if (d >= '0' && d <= '9') {
                ++items;
                i += 2;
                continue;
            }
            i += 2;
        } else if (c == '[') {
            i = skip_set(p, n, i);
        } else {
            ++i;
        }
        if (i < n && (p[i] == '*' || p[i] == '+' || p[i] == '-')) {
            ++items;
            ++i;
        } else if (i < n && p[i] == '?') {
            ++optional;
            ++i;
        }
    }
    const double power = double(items) + (anchored ? 0.0 : 1.0);
    return std::pow(length, power) * std::pow(2.0, double(optional < 64 ? optional : 64));
}

namespace {

// Calls the wrapped library function (upvalue 1) with every argument.
int call_original(lua_State* L) {
    const int args = lua_gettop(L);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, args, LUA_MULTRET);
    return lua_gettop(L);
}

void charge_steps(lua_State* L, double steps) { LuaSandbox::of(L).charge(L, steps / STEPS_PER_INSTRUCTION); }

int guarded_search(lua_State* L, bool anchorable, bool may_be_plain) {
    size_t subject = 0, pattern = 0;
    luaL_checklstring(L, 1, &subject);
    const char* p = luaL_checklstring(L, 2, &pattern);
    const bool plain = may_be_plain && lua_toboolean(L, 4);
    charge_steps(L, pattern_steps(p, pattern, subject, anchorable, plain));
    return call_original(L);
}

int guarded_find(lua_State* L) { return guarded_search(L, true, true); }
int guarded_match(lua_State* L) { return guarded_search(L, true, false); }
// Each iteration may scan the rest of the subject: charged once, for all of them.
int guarded_gmatch(lua_State* L) { return guarded_search(L, false, false); }
int guarded_gsub(lua_State* L) { return guarded_search(L, false, false); }

int guarded_rep(lua_State* L) {
    size_t length = 0, separator = 0;
    luaL_checklstring(L, 1, &length);
    const lua_Integer count = luaL_checkinteger(L, 2);
    luaL_optlstring(L, 3, "", &separator);
    if (count > 0) {
        const double total = double(count) * double(length) + double(count - 1) * double(separator);
        if (total > double(LuaSandbox::of(L).limits().string_bytes))
            return luaL_error(L, "string.rep result of %f bytes is over the string cap", total);
        charge_steps(L, total);
    }
    return call_original(L);
}

// The elements a table function walks: from `first` to `last` in the arguments.
lua_Integer table_length(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    return luaL_len(L, 1);
}

void charge_elements(lua_State* L, double elements) {
    if (elements > 0) LuaSandbox::of(L).charge(L, elements / ELEMENTS_PER_INSTRUCTION);
}

int guarded_sort(lua_State* L) {
    const double n = double(table_length(L));
    charge_elements(L, n * std::log2(n + 2.0));
    return call_original(L);
}

// insert and remove at a position shift the elements behind it; at the end
// they cost nothing worth charging.
int guarded_insert(lua_State* L) {
    const lua_Integer n = table_length(L);
    if (lua_gettop(L) == 3) charge_elements(L, double(n) - double(luaL_checkinteger(L, 2)) + 1.0);
    return call_original(L);
}

int guarded_remove(lua_State* L) {
    const lua_Integer n = table_length(L);
    if (!lua_isnoneornil(L, 2)) charge_elements(L, double(n) - double(luaL_checkinteger(L, 2)) + 1.0);
    return call_original(L);
}

int guarded_concat(lua_State* L) {
    const lua_Integer n = table_length(L);
    const lua_Integer first = luaL_optinteger(L, 3, 1);
    const lua_Integer last = luaL_optinteger(L, 4, n);
    charge_elements(L, double(last) - double(first) + 1.0);
    return call_original(L);
}

int guarded_unpack(lua_State* L) {
    const lua_Integer first = luaL_optinteger(L, 2, 1);
    const lua_Integer last = lua_isnoneornil(L, 3) ? luaL_len(L, 1) : luaL_checkinteger(L, 3);
    charge_elements(L, double(last) - double(first) + 1.0);
    return call_original(L);
}

int guarded_move(lua_State* L) {
    const lua_Integer first = luaL_checkinteger(L, 2);
    const lua_Integer last = luaL_checkinteger(L, 3);
    charge_elements(L, double(last) - double(first) + 1.0);
    return call_original(L);
}

void wrap(lua_State* L, const char* library, const char* name, lua_CFunction guard) {
    lua_getglobal(L, library);
    lua_getfield(L, -1, name);
    lua_pushcclosure(L, guard, 1);
    lua_setfield(L, -2, name);
    lua_pop(L, 1);
}

}  // namespace

void install_string_guards(lua_State* L) {
    wrap(L, LUA_STRLIBNAME, "find", guarded_find);
    wrap(L, LUA_STRLIBNAME, "match", guarded_match);
    wrap(L, LUA_STRLIBNAME, "gmatch", guarded_gmatch);
    wrap(L, LUA_STRLIBNAME, "gsub", guarded_gsub);
    wrap(L, LUA_STRLIBNAME, "rep", guarded_rep);
    wrap(L, LUA_TABLIBNAME, "sort", guarded_sort);
    wrap(L, LUA_TABLIBNAME, "insert", guarded_insert);
    wrap(L, LUA_TABLIBNAME, "remove", guarded_remove);
    wrap(L, LUA_TABLIBNAME, "concat", guarded_concat);
    wrap(L, LUA_TABLIBNAME, "move", guarded_move);
    wrap(L, LUA_TABLIBNAME, "unpack", guarded_unpack);
}
