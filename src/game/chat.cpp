#include "game/handlers.h"

// placeholder: replaced by the chat rules
void on_chat_message(Server&, Player&, Stream&) {}
