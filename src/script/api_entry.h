// The entry points of the server's API in a script's state: the `tessark`
// table, the player handles (userdata holding an id and the connection's
// serial, never a pointer) and the settings table. Declared apart from their
// implementation (script/api.cpp), which registers handlers with the Script
// and its host: the Script and the event arguments need only these.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include <lua.hpp>

struct Player;

// Puts the `tessark` table, the handle metatable and the global `settings`
// (the JSON object as a table) in the state, and replaces print with a log line.
void install_api(lua_State* L, const nlohmann::json& settings);

// Pushes a handle for the player with this id.
void push_player(lua_State* L, uint8_t id);
// The record a handle (or nil) at idx stands for, while that connection lasts; null otherwise.
Player* player_of(lua_State* L, int idx);
