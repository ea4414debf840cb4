#include "game/intel.h"

#include <cmath>
#include <cstdint>

#include "core/server.h"
#include "log/log.h"
#include "protocol/packets.h"
#include "protocol/send.h"
#include "world/map.h"

namespace {

// A float known to be in range, as a whole number.
int32_t whole(float v) {
    if (!(v > -2147483520.0f)) return INT32_MIN;
    if (!(v < 2147483520.0f)) return INT32_MAX;
    return int32_t(v);
}

}  // namespace

void move_object(Server& server, uint8_t object, uint8_t team, Vector3f position) {
    pkt::MoveObject move;
    move.object_id = object;
    move.team = team;
    move.position = position;
    broadcast(server, Group::InGameOrJoining, move);
}

void drop_intel(Server& server, Player& player) {
    if (server.connected_count == 0 || !player.has_intel) return;
    if (player.team > 1) return;  // only a team player can carry an intel
    uint32_t t = 1 - player.team;
    if (!server.match.intel_held[t]) return;
    const Map& map = server.match.map;

    pkt::IntelDrop out;
    out.player_id = player.id;
    if (server.match.game_mode == MODE_BABEL) {
        // Both intels go back to the top of the middle column.
        int cx = map.size_x / 2, cy = map.size_y / 2;
        Vector3f point{float(map.size_x) / 2.0f, float(map.size_y) / 2.0f, float(map_top_z(map, cx, cy))};
        out.position = point;
        server.match.intel_position[t] = point;
        server.match.intel_position[player.team] = point;
        move_object(server, uint8_t(player.team), uint8_t(player.team), point);
    } else {
        float tx = std::trunc(player.position.x), ty = std::trunc(player.position.y);
        int z = 0;
        if (tx >= 0.0f && tx < float(map.size_x) && ty >= 0.0f && ty < float(map.size_y))
            z = map_top_z(map, int(tx), int(ty));
        out.position = {player.position.x, player.position.y, float(z)};
        server.match.intel_position[t] = {tx, ty, float(z)};
    }

    player.has_intel = 0;
    server.match.intel_holder[player.team] = NO_HOLDER;
    server.match.intel_held[t] = 0;
    const Vector3f& at = server.match.intel_position[t];
    log_print(LOG_INFO "Dropping intel at X: %d, Y: %d, Z: %d%s", whole(at.x), whole(at.y), whole(at.z), LOG_END);
    broadcast(server, Group::InGameOrJoining, out);
}
