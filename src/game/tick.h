// The per-pass gameplay work that no packet triggers.
#pragma once

#include "world/world.h"

struct Server;

// Runs the tick for every player. Ready unless a won match's world reset
// failed: Stopped when it cleared running (the loop ends after this pass),
// Fatal when its map could not be opened or its spawn boxes lie outside the
// map, and the caller must end the process.
WorldResetOutcome game_tick(Server& server);
