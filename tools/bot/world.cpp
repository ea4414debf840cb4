/*
 * Keeps the bots' shared map in step with the server by replaying the block changes it relays.
 * Builds set cells; destruction clears cells and then drops whatever lost its support around them.
 * The map sits inside a Server record without peers, so movement run on that record meets the same
 * blocks. Changes that arrive while no map is loaded are ignored, so install has to come first.
 */
#include "world.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

// The cells of a block line as the server walks them: 6-connected steps,
// led by the axis that moves farthest, at most 50 cells.
std::vector<Vector3i> line_cells(const Map& map, Vector3i start, Vector3i end) {
    // Each axis holds the point at which it next crosses into a new cell, and the nearest crossing
    // is taken. The first lies one step away and later ones two, as if starting from the middle of
    // a cell. From (0,0,0) to (4,2,0) the steps are 512 and 1024, and the walk goes x, y, x, x, y,
    // x: seven cells with the start.
    constexpr int64_t UNIT = 512, NO_STEP = 0xFFFFF;
    constexpr size_t MAX_CELLS = 50;
    const int64_t d[3] = {int64_t(end.x) - start.x, int64_t(end.y) - start.y, int64_t(end.z) - start.z};
    const int dir[3] = {d[0] >= 0 ? 1 : -1, d[1] >= 0 ? 1 : -1, d[2] >= 0 ? 1 : -1};
    const int64_t a[3] = {std::llabs(d[0]), std::llabs(d[1]), std::llabs(d[2])};
    // On equal lengths x leads before y, and y before z.
    const int dominant = a[0] >= std::max(a[1], a[2]) ? 0 : (a[1] < a[2] ? 2 : 1);
    int64_t step[3];
    // An axis that does not move would divide by zero. NO_STEP also keeps it from being chosen:
    // after 49 moves the leading axis has reached only 50688.
    for (int k = 0; k < 3; ++k) step[k] = k == dominant ? UNIT : (a[k] == 0 ? NO_STEP : a[dominant] * UNIT / a[k]);
    int64_t acc[3] = {step[0], step[1], step[2]};
    const int64_t size[3] = {map.size_x, map.size_y, map.size_z};

    std::vector<Vector3i> cells{start};
    int64_t cur[3] = {start.x, start.y, start.z};
    while (cells.size() < MAX_CELLS && !(cur[0] == end.x && cur[1] == end.y && cur[2] == end.z)) {
        // On equal crossings z goes first, then y, then x; another order would fill different
        // cells.
        int k = acc[2] <= std::min(acc[0], acc[1]) ? 2 : (acc[0] < acc[1] ? 0 : 1);
        acc[k] += 2 * step[k];
        cur[k] += dir[k];
        if (cur[k] >= size[k]) break;
        cells.push_back(Vector3i{int32_t(cur[0]), int32_t(cur[1]), int32_t(cur[2])});
    }
    return cells;
}

}  // namespace

// Measured to the cell's whole-number coordinates, with no half added for its middle.
float distance_to_cell(Vector3f from, Vector3i cell) {
    const float dx = float(cell.x) - from.x, dy = float(cell.y) - from.y, dz = float(cell.z) - from.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

SharedWorld::SharedWorld() : sim_(std::make_unique<Server>()) {
    // No peers: whatever the rules would send (fall damage) goes nowhere.
    sim_->connected_count = 0;
}

void SharedWorld::install(Map&& map) {
    sim_->match.map = std::move(map);
    scratch_ = FloatingScratch();
}

void SharedWorld::drop() {
    sim_->match.map = Map();
    scratch_ = FloatingScratch();
}

// z grows downwards, so the first test spares the bottom layers.
void SharedWorld::remove(int32_t x, int32_t y, int32_t z) {
    Map& map = sim_->match.map;
    if (z > LOWEST_DESTRUCTIBLE_Z || !map.in_bounds(x, y, z)) return;
    map_remove_block(map, x, y, z);
}

void SharedWorld::drop_floating_around(int32_t x, int32_t y, int32_t z) {
    const int32_t around[6][3] = {{x, y, z - 1}, {x, y - 1, z}, {x, y + 1, z},
                                  {x - 1, y, z}, {x + 1, y, z}, {x, y, z + 1}};
    // Each neighbour is tested for itself: around a cell at z 61, the one at 62 is skipped.
    for (const auto& c : around)
        if (c[2] <= LOWEST_DESTRUCTIBLE_Z) drop_floating_blocks(sim_->match.map, scratch_, c[0], c[1], c[2]);
}

void SharedWorld::apply(const pkt::BlockAction& action, uint32_t color) {
    Map& map = sim_->match.map;
    if (!map.loaded()) return;
    const Vector3i c = action.cell;
    switch (action.action) {
        case BLOCK_BUILD:
            if (map.in_bounds(c.x, c.y, c.z)) map_set_block(map, c.x, c.y, c.z, color);
            break;
        case BLOCK_DESTROY:
            if (c.z > LOWEST_DESTRUCTIBLE_Z || !map.in_bounds(c.x, c.y, c.z)) break;
            remove(c.x, c.y, c.z);
            drop_floating_around(c.x, c.y, c.z);
            break;
        case BLOCK_SPADE_DIG:
            // Each of the three cells is checked alone, so a dig at z 61 takes 60 and 61 and
            // leaves 62.
            for (int32_t z = c.z - 1; z <= c.z + 1; ++z) {
                if (z > LOWEST_DESTRUCTIBLE_Z || !map.in_bounds(c.x, c.y, z)) continue;
                remove(c.x, c.y, z);
                drop_floating_around(c.x, c.y, z);
            }
            break;
        case BLOCK_GRENADE:
            // A 3 x 3 x 3 hole around the cell, none at the map's edge.
            if (!map.in_bounds(c.x - 1, c.y - 1, 0) || !map.in_bounds(c.x + 1, c.y + 1, 0)) break;
            // The whole hole is cleared before the first search, so support is judged against the
            // finished hole.
            for (int32_t z = c.z - 1; z <= c.z + 1; ++z)
                for (int32_t x = c.x - 1; x <= c.x + 1; ++x)
                    for (int32_t y = c.y - 1; y <= c.y + 1; ++y) remove(x, y, z);
            for (int32_t z = c.z - 1; z <= c.z + 1; ++z)
                for (int32_t x = c.x - 1; x <= c.x + 1; ++x)
                    for (int32_t y = c.y - 1; y <= c.y + 1; ++y) drop_floating_around(x, y, z);
            break;
        default:
            break;
    }
}

void SharedWorld::apply(const pkt::BlockLine& line, uint32_t color) {
    Map& map = sim_->match.map;
    if (!map.loaded()) return;
    // One end outside the map drops the whole line, not just the cells outside.
    if (!map.in_bounds(line.start.x, line.start.y, line.start.z) || !map.in_bounds(line.end.x, line.end.y, line.end.z))
        return;
    for (const Vector3i& c : line_cells(map, line.start, line.end))
        if (map.in_bounds(c.x, c.y, c.z)) map_set_block(map, c.x, c.y, c.z, color);
}
