#include "world/block_restore.h"

#include <vector>

#include "core/server.h"
#include "game/position.h"
#include "protocol/packets.h"
#include "protocol/send.h"
#include "world/block_effects.h"
#include "world/floating.h"
#include "world/map.h"

namespace {

// Cells of fallen structures sent back at most for one cancelled change; a
// structure larger than this is left to the next map load.
constexpr size_t RESTORE_LIMIT = 20000;

}  // namespace

void send_true_cells(Server& server, Player& to, std::span<const Vector3i> cells) {
    if (server.connected_count == 0) return;
    const Map& map = server.match.map;
    Color shown = to.color;
    for (const Vector3i& cell : cells) {
        if (!map.in_bounds(cell.x, cell.y, cell.z)) continue;
        pkt::BlockAction action;
        action.player_id = to.id;
        action.cell = cell;
        if (map_is_solid(map, cell.x, cell.y, cell.z)) {
            const Color color = rgb_to_color(map_get_color(map, cell.x, cell.y, cell.z));
            if (color != shown) {
                send_color_to(server, to, to, color);
                shown = color;
            }
            action.action = ACTION_BUILD;
        } else {
            action.action = ACTION_DESTROY;
        }
        send_to(server, to, action);
    }
    if (shown != to.color) send_color_to(server, to, to, to.color);
}

void restore_build(Server& server, Player& player, Vector3i cell) {
    send_true_cells(server, player, std::span<const Vector3i>(&cell, 1));
}

void restore_destroy(Server& server, Player& player, uint8_t action, Vector3i cell) {
    const Map& map = server.match.map;
    std::vector<Vector3i> cells;
    const int32_t reach = action == ACTION_SPADE_DIG ? 1 : 0;
    for (int32_t dz = -reach; dz <= reach; ++dz) {
        const Vector3i c{cell.x, cell.y, cell.z + dz};
        if (map.in_bounds(c.x, c.y, c.z) && map_is_solid(map, c.x, c.y, c.z)) cells.push_back(c);
    }
    // The client ran its floating check on what it took: whatever fell there
    // still stands here, and goes back too.
    const std::vector<Vector3i> taken = cells;  // cells grows below; the span must not point into it
    floating_after(map, server.floating_scratch, taken, RESTORE_LIMIT, cells);
    send_true_cells(server, player, cells);
}

void restore_line(Server& server, Player& player, Vector3i start, Vector3i end) {
    const Map& map = server.match.map;
    if (!map.in_bounds(start.x, start.y, start.z) || !map.in_bounds(end.x, end.y, end.z)) return;
    std::array<Vector3i, MAX_LINE_CELLS> cells;
    const size_t count = line_cells(map, start, end, cells);
    send_true_cells(server, player, std::span<const Vector3i>(cells.data(), count));
}
