#include "physics/grenades.h"

#include <algorithm>

#include "core/server.h"

void update_grenades(Server& server, Player& player) {
    // A player who has left lingers only while a grenade of its own may still
    // explode. A grenade that was never made active never will, so it does not
    // keep the record (and its id) alive.
    if (player.state == STATE_LEFT) {
        bool pending = std::any_of(player.live_grenades.begin(), player.live_grenades.end(),
                                   [](const Grenade& g) { return g.active != 0; });
        if (!pending) {
            server.players.remove(player.id);
            return;
        }
    }
    // Flight and explosions are not simulated yet: active grenades stay as thrown.
}
