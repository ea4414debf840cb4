// Position, orientation, input and colour reports.
#pragma once

#include "core/types.h"

struct Server;
struct Player;

// PositionData to that one player (corrections and teleports).
void send_position(Server& server, Player& player, Vector3f position);
