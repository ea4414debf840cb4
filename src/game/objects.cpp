#include "game/objects.h"

// placeholder: replaced by the game-object rules
void move_object(Server&, uint8_t, uint8_t, Vector3f) {}
void send_color_to(Server&, Player&, Player&, Color) {}
