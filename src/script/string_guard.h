// The library functions that can run long inside C, where the count hook
// never fires, wrapped so that their work is charged to the call's budget
// before they start: pattern matching by the worst case of its pattern,
// string.rep by its result (and refused beyond the string cap), and the table
// functions by the elements they walk.
#pragma once

#include <cstddef>

#include <lua.hpp>

// Replaces string.find, match, gmatch, gsub and rep and table.sort, insert,
// remove, concat, move and unpack in the state's libraries.
void install_string_guards(lua_State* L);

// The worst-case steps of matching a pattern against a subject of this many
// bytes (plain: a search for the text as it is).
double pattern_steps(const char* pattern, size_t pattern_length, size_t subject_length, bool anchorable, bool plain);
