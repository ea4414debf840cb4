#include "game/tick.h"

// placeholder: replaced by the game tick
void game_tick(Server&) {}
