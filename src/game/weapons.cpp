#include "game/handlers.h"
#include "game/weapons.h"

// placeholder: replaced by the weapon rules
void weapon_step(Server&, Player&, uint64_t) {}
void set_default_ammo(Player&) {}
void on_weapon_input(Server&, Player&, Stream&) {}
void on_grenade(Server&, Player&, Stream&) {}
void on_set_tool(Server&, Player&, Stream&) {}
void on_weapon_reload(Server&, Player&, Stream&) {}
void on_change_weapon(Server&, Player&, Stream&) {}
