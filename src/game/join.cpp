#include "game/handlers.h"

// placeholder: replaced by the joining rules
void on_join_request(Server&, Player&, Stream&) {}
void on_short_player_data(Server&, Player&, Stream&) {}
void on_change_team(Server&, Player&, Stream&) {}
void on_version_response(Server&, Player&, Stream&) {}
