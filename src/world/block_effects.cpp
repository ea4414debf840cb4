/*
 * Edits a Map for one block change at a time and lets cut-off structures fall after removals.
 * apply_block_action picks the routine by action byte, while apply_block_line gets its cells from
 * line_cells, which only computes them, and then places them. Removals clear cells first and run
 * the floating checks second, since the checks must see the hole. Placing runs no such checks. The
 * code keeps no state between calls: the map and the scratch space come from the caller.
 */
#include "world/block_effects.h"

#include <algorithm>
#include <cstdlib>

#include "world/cell_index.h"
#include "world/floating.h"
#include "world/map.h"

namespace {

// The free coordinates of a ring face, in the order the clients check them.
constexpr int RING_FACE_ORDER[9][2] = {{0, 0}, {1, 0}, {-1, 0}, {0, 1}, {0, -1}, {1, 1}, {1, -1}, {-1, 1}, {-1, -1}};

// The floating checks around a blast: the middle nine cells of each face of
// the 5 x 5 x 5 cube around the centre cell.
void drop_ring(Map& map, FloatingScratch& scratch, int64_t cx, int64_t cy, int64_t cz) {
    auto check = [&](int64_t x, int64_t y, int64_t z) {
        if (map.in_bounds(x, y, z)) drop_floating_blocks(map, scratch, int32_t(x), int32_t(y), int32_t(z));
    };
    enum Face { ZM, YM, YP, XM, ZP, XP };
    // The faces lie two cells from the centre and a and b stay within -1 to 1, so the cube's edges
    // and corners are not checked.
    for (Face face : {ZM, YM, YP, XM, ZP, XP}) {
        for (const auto& ab : RING_FACE_ORDER) {
            const int64_t a = ab[0], b = ab[1];
            switch (face) {
                case ZM:
                    check(cx + a, cy + b, cz - 2);
                    break;
                case ZP:
                    check(cx + a, cy + b, cz + 2);
                    break;
                case YM:
                    check(cx + a, cy - 2, cz + b);
                    break;
                case YP:
                    check(cx + a, cy + 2, cz + b);
                    break;
                case XM:
                    check(cx - 2, cy + a, cz + b);
                    break;
                case XP:
                    check(cx + 2, cy + a, cz + b);
                    break;
            }
        }
    }
}

}  // namespace

size_t line_cells(const Map& map, Vector3i start, Vector3i end, std::array<Vector3i, MAX_LINE_CELLS>& out) {
    // Both ends lie inside the map (checked by the caller), so every
    // difference and step length fits comfortably in 64 bits.
    const int64_t s[3] = {start.x, start.y, start.z};
    const int64_t e[3] = {end.x, end.y, end.z};
    const int64_t limit[3] = {map.size_x, map.size_y, map.size_z};
    int64_t dir[3], a[3];
    for (int i = 0; i < 3; ++i) {
        const int64_t d = e[i] - s[i];
        dir[i] = d >= 0 ? 1 : -1;
        a[i] = std::llabs(d);
    }
    enum { X, Y, Z };
    // Ties favour X, then Y: lengths 3, 3, 3 give X and 1, 3, 3 give Y.
    int dominant = a[X] >= std::max(a[Y], a[Z]) ? X : (a[Y] < a[Z] ? Z : Y);
    int64_t step[3];
    // A step is the cost of half a cell on that axis, 512 on the longest. An axis that does not
    // move gets 0xFFFFF, which avoids a division by zero and is never reached: in 50 cells the
    // longest axis gets to 50688 at most.
    for (int i = 0; i < 3; ++i) {
        if (i == dominant)
            step[i] = 512;
        else
            step[i] = a[i] == 0 ? 0xFFFFF : a[dominant] * 512 / a[i];
    }
    int64_t acc[3] = {step[X], step[Y], step[Z]};
    int64_t c[3] = {s[X], s[Y], s[Z]};

    size_t n = 0;
    out[n++] = start;
    while (n < MAX_LINE_CELLS && !(c[X] == e[X] && c[Y] == e[Y] && c[Z] == e[Z])) {
        int axis;
        // The axis with the smallest total moves next; Z wins its ties and Y wins against X. From
        // (0,0,0) to (4,2,0) the steps are 512 and 1024, and the axes move X, Y, X, X, Y, X,
        // giving 7 cells with the start.
        if (acc[Z] <= std::min(acc[X], acc[Y]))
            axis = Z;
        else if (acc[X] < acc[Y])
            axis = X;
        else
            axis = Y;
        acc[axis] += 2 * step[axis];
        c[axis] += dir[axis];
        // A step off the map ends the line; the clients stop at the far edge,
        // and the near one keeps every cell inside the store.
        if (c[axis] < 0 || c[axis] >= limit[axis]) break;
        out[n++] = {int32_t(c[X]), int32_t(c[Y]), int32_t(c[Z])};
    }
    return n;
}

void drop_floating_around(Map& map, FloatingScratch& scratch, int32_t x, int32_t y, int32_t z) {
    for (const Vector3i& d : BLOCK_FACES) {
        const int32_t nz = z + d.z;
        // For a cell on layer 61 the neighbour at 62 is skipped, as it can't be destroyed.
        if (nz > LOWEST_DESTRUCTIBLE_Z) continue;
        drop_floating_blocks(map, scratch, x + d.x, y + d.y, nz);
    }
}

void place_cell(Map& map, Vector3i c, uint32_t color) {
    if (map.in_bounds(c.x, c.y, c.z)) map_set_block(map, c.x, c.y, c.z, color);
}

void place_cells(Map& map, std::span<const Vector3i> cells, uint32_t color) {
    for (const Vector3i& c : cells) place_cell(map, c, color);
}

void destroy_cell(Map& map, FloatingScratch& scratch, Vector3i c) {
    if (c.z > LOWEST_DESTRUCTIBLE_Z || !map.in_bounds(c.x, c.y, c.z)) return;
    map_remove_block(map, c.x, c.y, c.z);
    drop_floating_around(map, scratch, c.x, c.y, c.z);
}

void spade_dig_cells(Map& map, FloatingScratch& scratch, Vector3i c) {
    // Each cell's floating checks finish before the next cell goes. A cell that may not be
    // destroyed is skipped alone: a dig at z 61 still takes 60 and 61.
    for (int32_t dz = -1; dz <= 1; ++dz) destroy_cell(map, scratch, {c.x, c.y, c.z + dz});
}

void blast_cells(Map& map, FloatingScratch& scratch, Vector3f at) {
    if (!map.loaded()) return;
    // The test is negated so that an x or y that is not a number also returns here.
    if (!(at.x - 1.0f >= 0.0f && at.x + 1.0f <= float(map.size_x) && at.y - 1.0f >= 0.0f &&
          at.y + 1.0f <= float(map.size_y)))
        return;
    const int64_t x0 = floor_to_cell(at.x - 1.0f), y0 = floor_to_cell(at.y - 1.0f);
    const int64_t cx = trunc_to_cell(at.x), cy = trunc_to_cell(at.y), cz = trunc_to_cell(at.z);
    // At most three layers: from trunc(z - 1) while the layer is at most z + 1.
    int64_t z = trunc_to_cell(at.z - 1.0f);
    // A blast at z 20.5 takes layers 19, 20 and 21. At z 0.5 the start truncates to 0, so only
    // layers 0 and 1 pass.
    for (int layer = 0; layer < 3 && float(z) <= at.z + 1.0f; ++layer, ++z) {
        if (z > LOWEST_DESTRUCTIBLE_Z) continue;
        if (z >= 0 && z < map.size_z) {
            for (int64_t x = x0; x <= x0 + 2; ++x)
                for (int64_t y = y0; y <= y0 + 2; ++y)
                    if (map.in_bounds(x, y, z)) map_remove_block(map, int(x), int(y), int(z));
        }
        // The ring stays around the blast's centre for every layer, so a later pass can drop what
        // an earlier layer's cells still held up.
        drop_ring(map, scratch, cx, cy, cz);
    }
}

void apply_block_action(Map& map, FloatingScratch& scratch, uint8_t action, Vector3i cell, uint32_t color) {
    if (!map.loaded()) return;
    switch (action) {
        case ACTION_BUILD:
            place_cell(map, cell, color);
            break;
        case ACTION_DESTROY:
            destroy_cell(map, scratch, cell);
            break;
        case ACTION_SPADE_DIG:
            spade_dig_cells(map, scratch, cell);
            break;
        case ACTION_GRENADE:
            // The half moves the blast to the cell's centre: x 10 becomes 10.5, which clears 9 to
            // 11.
            blast_cells(map, scratch, Vector3f{float(cell.x) + 0.5f, float(cell.y) + 0.5f, float(cell.z) + 0.5f});
            break;
        default:
            break;
    }
}

size_t apply_block_line(Map& map, Vector3i start, Vector3i end, uint32_t color) {
    if (!map.loaded()) return 0;
    if (!map.in_bounds(start.x, start.y, start.z) || !map.in_bounds(end.x, end.y, end.z)) return 0;
    std::array<Vector3i, MAX_LINE_CELLS> cells;
    const size_t count = line_cells(map, start, end, cells);
    // Only the first count entries were written, so the span must stop there.
    place_cells(map, std::span<const Vector3i>(cells.data(), count), color);
    return count;
}
