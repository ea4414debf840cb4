#include "physics/grenades.h"

#include <algorithm>

#include "core/server.h"

void update_grenades(Server& server, Player& player) {
    // A grenade that was never made active can neither fly nor explode, so it
    // only held memory; an active one is done once its fuse has run out. The
    // blast itself (damage, the hole in the world) is not simulated yet.
    const uint64_t now = server.loop_time_ns;
    std::erase_if(player.live_grenades, [&](const Grenade& g) {
        if (!g.active) return true;
        const float since_throw = float(int64_t(now - g.thrown_ns)) / 1'000'000'000.0f;
        return since_throw >= g.fuse;
    });
    // A player who has left lingers only while a grenade of its own is in the air.
    if (player.state == STATE_LEFT && player.live_grenades.empty()) server.players.remove(player.id);
}
