#include "game/handlers.h"
#include "game/position.h"

// placeholder: replaced by the position rules
void send_position(Server&, Player&, Vector3f) {}
void on_position_data(Server&, Player&, Stream&) {}
void on_orientation_data(Server&, Player&, Stream&) {}
void on_input_data(Server&, Player&, Stream&) {}
void on_set_color(Server&, Player&, Stream&) {}
