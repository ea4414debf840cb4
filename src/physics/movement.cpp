#include "physics/movement.h"

#include "core/server.h"
#include "game/combat.h"
#include "physics/grenades.h"
#include "physics/motion.h"

void physics_step(Server& server) {
    server.players.for_each([&](Player& p) {
        if (p.state == STATE_READY) {
            const StepTime time{server.delta_time, server.time_since_start};
            const int32_t damage = walk_player(server.match.map, p, time);
            if (damage != 0)
                set_health(server, p, p, {.amount = damage, .kind = DamageKind::NoAttacker, .kill_type = KILL_FALL});
        }
        // Last: it may remove the record of a player who has left.
        update_grenades(server, p);
    });
}
