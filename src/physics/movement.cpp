#include "physics/movement.h"

// placeholder: replaced by the movement physics
void physics_step(Server&) {}
