// World reset, map rotation, per-map settings, spawn boxes and the random generator.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "core/types.h"

struct Server;

// How a world reset ended.
enum class WorldResetOutcome {
    Ready,    // the new world is in place
    Stopped,  // it could not be built; server.running is cleared, the loop stops and
              // exit_status is 1 for the process's end after the shutdown
    Fatal,    // a map file that cannot be opened or spawn boxes outside the map, at
              // start-up: running is cleared and the caller hands the process to
              // fatal_exit(1)
};

// Puts a fresh world in place, from a map of the settings' list in the
// settings' game mode. players_max_arg is the transport's peer limit (64);
// is_reset is false only for the first call at start-up. At a reset a map
// that cannot be used (its file cannot be opened or loaded, or its spawn
// boxes lie outside it) is skipped with an ERROR line for the next one of the
// list; when none can be, the match starts again on the current world as it
// stands.
[[nodiscard]] WorldResetOutcome world_reset(Server& server, uint32_t players_max_arg, bool is_reset);

void rng_seed(Server& server, uint32_t seed);
uint32_t rng_next(Server& server);
// A point of the team's spawn box on top of the ground.
Vector3f spawn_box_point(Server& server, int team);
// False for the babel platform cells while the mode is babel.
bool babel_may_destroy(const Server& server, int x, int y, int z);
// True for the game modes a world reset builds (ctf and babel); it stops the
// server on any other.
bool game_mode_runs(uint32_t mode);
