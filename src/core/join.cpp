#include "core/join.h"

// placeholder: replaced by the join sequence
void join_step(Server&, Player&) {}
void send_create_player(Server&, Player&, Player&) {}
