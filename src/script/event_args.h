// Game events as a script sees them: one table of fields per event, and the
// changes a handler made to it read back into the record.
#pragma once

#include <lua.hpp>

#include "events/game_event.h"

// Pushes the event's table.
void push_event(lua_State* L, const GameEvent& event);
// Reads the changeable fields of the table at idx back into the event, and
// marks it refused (with the reason, when a text) when a handler returned false.
void read_back(lua_State* L, int idx, GameEvent& event, bool refused, int reason_idx);
