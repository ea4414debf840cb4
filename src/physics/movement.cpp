#include "physics/movement.h"

#include "core/server.h"
#include "game/combat.h"
#include "physics/grenades.h"
#include "physics/motion.h"

void physics_step(Server& server) {
    for (uint32_t id = 0; id < MAX_PLAYERS; ++id) {
        if (Player* found = server.players.get(id)) {
            Player& p = *found;
            if (p.state == STATE_READY) {
                const StepTime time{server.delta_time, server.time_since_start};
                const int32_t damage = walk_player(server.match.map, p, time);
                if (damage != 0)
                    set_health(server, p, p,
                               {.amount = damage, .kind = DamageKind::NoAttacker, .kill_type = KILL_FALL});
            }
            // Last: it may remove the record of a player who has left.
            update_grenades(server, p);
        }
        // The grenades of players who left fly where their thrower stood in
        // the walk, after the newcomer who has the id now.
        if (!server.departed.empty()) update_departed_grenades(server, uint8_t(id));
    }
}
