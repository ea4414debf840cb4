/*
 * Replaces or clears the bots' shared map and applies relayed block changes to it through the
 * block effects.
 */
#include "world.h"

#include <cmath>

float distance_to_cell(Vector3f from, Vector3i cell) {
    // Measured to the cell's integer coordinates, not its centre: from (0, 0, 0) to cell (3, 4, 0)
    // is 5.
    const float dx = float(cell.x) - from.x, dy = float(cell.y) - from.y, dz = float(cell.z) - from.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

void SharedWorld::install(Map&& map) {
    map_ = std::move(map);
    scratch_ = FloatingScratch();
}

void SharedWorld::drop() {
    map_ = Map();
    scratch_ = FloatingScratch();
}

void SharedWorld::apply(const pkt::BlockAction& action, uint32_t color) {
    apply_block_action(map_, scratch_, action.action, action.cell, color);
}

void SharedWorld::apply(const pkt::BlockLine& line, uint32_t color) {
    apply_block_line(map_, line.start, line.end, color);
}
