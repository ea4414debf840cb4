// Game objects (intel, bases) and colour notices.
#pragma once

#include <cstdint>

#include "core/types.h"

struct Server;
struct Player;

// MoveObject to everyone in the game (states 4 to 7) while a peer is connected.
void move_object(Server& server, uint8_t object, uint8_t team, Vector3f position);
// SetColor about subject, with the given colour, to one recipient.
void send_color_to(Server& server, Player& subject, Player& recipient, Color color);
