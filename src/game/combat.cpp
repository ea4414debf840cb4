#include "game/combat.h"
#include "game/handlers.h"

// placeholder: replaced by the combat rules
void set_health(Server&, Player&, Player&, int32_t, uint8_t, uint8_t, bool, Vector3f) {}
void kill_player(Server&, Player&, Player&, uint8_t, uint8_t, bool) {}
void drop_intel(Server&, Player&) {}
bool line_of_sight_blocked(const Server&, Vector3f, Vector3f, int32_t) { return false; }
void on_hit(Server&, Player&, Stream&) {}
