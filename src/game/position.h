// Position, orientation, input and colour reports.
#pragma once

#include "core/types.h"

struct Server;
struct Player;
class Stream;

// PositionData to that one player (corrections and teleports).
void send_position(Server& server, Player& player, Vector3f position);
// SetColor about subject, with the given colour, to one recipient.
void send_color_to(Server& server, Player& subject, Player& recipient, Color color);

void on_position_data(Server& server, Player& player, Stream& stream);
void on_orientation_data(Server& server, Player& player, Stream& stream);
void on_input_data(Server& server, Player& player, Stream& stream);
void on_set_color(Server& server, Player& player, Stream& stream);
