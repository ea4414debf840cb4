#include "world/building.h"

// placeholder: block building and destruction are not built yet; reports are ignored
void handle_block_action(Server&, Player&, Stream&) {}
void handle_block_line(Server&, Player&, Stream&) {}
