// The server's movement step: the shared motion rules (physics/motion.h)
// run for every ready player, and the game applies what they return.
#pragma once

struct Server;

// One physics step: movement for ready players (a hard landing hurts through
// set_health), then every player's grenades.
void physics_step(Server& server);
