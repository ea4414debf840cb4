#include "game/tick.h"

#include "core/server.h"
#include "game/weapons.h"

namespace {

// The work of a player in the game (states 5 to 7).
void in_game_tick(Server& server, Player& player, uint64_t now) {
    weapon_step(server, player, now);
    // Periodic messages, and the intel and base check of ready players, come here.
}

// A player waiting for its join request (state 4).
void waiting_tick(Server&, Player&) {
    // The replay of block changes queued while the map was loading comes here.
}

}  // namespace

void game_tick(Server& server) {
    const uint64_t now = server.now_ns();
    server.players.for_each([&](Player& player) {
        if (player.in_game())
            in_game_tick(server, player, now);
        else if (player.state == STATE_GAME_STATE_SENT)
            waiting_tick(server, player);
    });
}
