#include "world/floating.h"

#include <new>

namespace {

// The stacks grow in large steps: a floating structure of a few hundred
// thousand cells reallocates a handful of times, not once per doubling.
constexpr size_t STACK_STEP = 250000;

// A pop pushes at most six cells.
void reserve_for_pop(std::vector<FloatingCell>& stack) {
    if (stack.size() + 6 > stack.capacity()) stack.reserve(stack.capacity() + STACK_STEP);
}

// Starts a new search: a fresh generation over stamps sized for this map.
// False when the stamps cannot be allocated.
bool next_generation(FloatingScratch& s, size_t cells) {
    if (!s.stamps || s.stamp_cells != cells || s.generation == UINT32_MAX) {
        // A new map size, or the generations ran out: fresh zero pages
        // rather than clearing the old ones.
        s.stamps.reset();
        s.stamp_cells = 0;
        s.generation = 0;
        s.stamps.reset(static_cast<uint32_t*>(std::calloc(cells, sizeof(uint32_t))));
        if (!s.stamps) return false;
        s.stamp_cells = cells;
    }
    ++s.generation;
    return true;
}

// Face neighbours in push order. The cell below goes last, so it is popped
// first and the search heads for the ground.
constexpr FloatingCell NEIGHBOURS[6] = {{0, 0, -1}, {0, -1, 0}, {0, 1, 0}, {-1, 0, 0}, {1, 0, 0}, {0, 0, 1}};

}  // namespace

void drop_floating_blocks(Map& map, FloatingScratch& s, int32_t x, int32_t y, int32_t z) {
    const size_t size_y = map.size_y, size_z = map.size_z;
    const size_t cells = size_t(map.size_x) * size_y * size_z;
    if (cells == 0 || map.blocks.size() != cells) return;
    if (map.in_bounds(x, y, z) && !map_is_solid(map, x, y, z)) return;
    const int32_t ground = floating_ground_z(map);

    try {
        if (!next_generation(s, cells)) return;
        const uint32_t generation = s.generation;
        uint32_t* stamps = s.stamps.get();
        s.stack.clear();
        s.visited.clear();
        reserve_for_pop(s.stack);
        s.stack.push_back({x, y, z});

        while (!s.stack.empty()) {
            const FloatingCell c = s.stack.back();
            s.stack.pop_back();
            if (c.z >= ground) return;  // grounded: nothing falls
            // Only the first cell can lie outside the map; it is popped once
            // and needs no stamp.
            if (map.in_bounds(c.x, c.y, c.z)) {
                uint32_t& stamp = stamps[(size_t(c.x) * size_y + size_t(c.y)) * size_z + size_t(c.z)];
                if (stamp == generation) continue;
                if (s.visited.size() == s.visited.capacity()) s.visited.reserve(s.visited.capacity() + STACK_STEP);
                s.visited.push_back(c);
                stamp = generation;
            }
            reserve_for_pop(s.stack);
            for (const FloatingCell& d : NEIGHBOURS) {
                const int64_t nx = int64_t(c.x) + d.x, ny = int64_t(c.y) + d.y, nz = int64_t(c.z) + d.z;
                if (map.in_bounds(nx, ny, nz) && map_is_solid(map, int(nx), int(ny), int(nz)))
                    s.stack.push_back({int32_t(nx), int32_t(ny), int32_t(nz)});
            }
        }
    } catch (const std::bad_alloc&) {
        // Nothing has been removed yet; give the memory back and leave the
        // map as it was.
        std::vector<FloatingCell>().swap(s.stack);
        std::vector<FloatingCell>().swap(s.visited);
        return;
    }

    for (const FloatingCell& c : s.visited) map_remove_block(map, c.x, c.y, c.z);
}
