#include "core/loop.h"

// placeholder: replaced by the server loop
void loop_pass(Server&) {}
void server_loop(Server&) {}
void server_shutdown(Server&) {}
void world_update_step(Server&, Player&) {}
