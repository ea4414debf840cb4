// The per-pass gameplay work that no packet triggers.
#pragma once

#include <cstdint>

#include "world/world.h"

struct Server;

// Runs the tick for every player. Ready unless a won match's world reset
// failed: Stopped when it cleared running (the loop ends after this pass),
// Fatal when its map could not be opened or its spawn boxes lie outside the
// map, and the caller must end the process.
WorldResetOutcome game_tick(Server& server);

// The earliest time from now_ns on at which game_tick has timed work for a
// player (weapons, the base check, the periodic messages), or UINT64_MAX.
// The loop sleeps until then at the longest; it may come early, never late.
uint64_t game_tick_next_due_ns(Server& server, uint64_t now_ns);
