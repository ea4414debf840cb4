#include "world/world.h"

// placeholder: replaced by the world reset
void world_reset(Server&, uint32_t, const std::string&, const std::array<std::string, 2>&,
                 const std::array<Color, 2>&, uint32_t, bool) {}
void rng_seed(Server&, uint32_t) {}
uint32_t rng_next(Server&) { return 0; }
Vector3f spawn_box_point(Server&, int) { return {}; }
bool babel_may_destroy(const Server&, int, int, int) { return true; }
