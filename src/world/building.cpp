#include "game/handlers.h"

// placeholder: block building and destruction are not built yet; reports are ignored
void on_block_action(Server&, Player&, Stream&) {}
void on_block_line(Server&, Player&, Stream&) {}
