#include "world/floating.h"

#include <algorithm>
#include <new>
#include <unordered_set>

namespace {

// The stacks grow in large steps: a floating structure of a few hundred
// thousand cells reallocates a handful of times, not once per doubling.
constexpr size_t STACK_STEP = 250000;

// A pop pushes at most six cells.
void reserve_for_pop(std::vector<FloatingCell>& stack) {
    if (stack.size() + 6 > stack.capacity()) stack.reserve(stack.capacity() + STACK_STEP);
}

// Marks sized for this map, all clear. False when they cannot be allocated.
bool marks_for(FloatingScratch& s, size_t cells) {
    if (s.marks && s.mark_cells == cells) return true;
    // A new map size: fresh zero pages.
    s.marks.reset();
    s.mark_cells = 0;
    s.marks.reset(static_cast<uint64_t*>(std::calloc((cells + 63) / 64, sizeof(uint64_t))));
    if (!s.marks) return false;
    s.mark_cells = cells;
    return true;
}

size_t cell_index(const FloatingCell& c, size_t size_y, size_t size_z) {
    return (size_t(c.x) * size_y + size_t(c.y)) * size_z + size_t(c.z);
}

// Every mark set belongs to a cell of visited, so clearing their words
// leaves the whole bitmap clear for the next search.
void clear_marks(FloatingScratch& s, size_t size_y, size_t size_z) {
    uint64_t* marks = s.marks.get();
    for (const FloatingCell& c : s.visited) marks[cell_index(c, size_y, size_z) >> 6] = 0;
}

// Face neighbours in push order. The cell below goes last, so it is popped
// first and the search heads for the ground.
constexpr FloatingCell NEIGHBOURS[6] = {{0, 0, -1}, {0, -1, 0}, {0, 1, 0}, {-1, 0, 0}, {1, 0, 0}, {0, 0, 1}};

// One depth-first search from start, in the clients' order: true when the
// structure reaches no ground cell, the structure then in s.visited and
// marked. Cells for which solid() is false count as air. Only the start may
// lie outside the map (z = -1 above the top layer); it is popped once and
// needs no mark. Throws std::bad_alloc when the stacks cannot grow.
template <class Solid>
bool search_floats(const Map& map, FloatingScratch& s, FloatingCell start, Solid&& solid) {
    const size_t size_y = map.size_y, size_z = map.size_z;
    const int32_t ground = floating_ground_z(map);
    uint64_t* marks = s.marks.get();
    s.stack.clear();
    s.visited.clear();
    reserve_for_pop(s.stack);
    s.stack.push_back(start);
    while (!s.stack.empty()) {
        const FloatingCell c = s.stack.back();
        s.stack.pop_back();
        if (c.z >= ground) return false;  // grounded: nothing falls
        if (map.in_bounds(c.x, c.y, c.z)) {
            const size_t index = cell_index(c, size_y, size_z);
            uint64_t& word = marks[index >> 6];
            const uint64_t bit = uint64_t(1) << (index & 63);
            if (word & bit) continue;
            if (s.visited.size() == s.visited.capacity()) s.visited.reserve(s.visited.capacity() + STACK_STEP);
            s.visited.push_back(c);
            word |= bit;
        }
        reserve_for_pop(s.stack);
        for (const FloatingCell& d : NEIGHBOURS) {
            const int64_t nx = int64_t(c.x) + d.x, ny = int64_t(c.y) + d.y, nz = int64_t(c.z) + d.z;
            if (map.in_bounds(nx, ny, nz) && map_is_solid(map, int(nx), int(ny), int(nz)) && solid(nx, ny, nz))
                s.stack.push_back({int32_t(nx), int32_t(ny), int32_t(nz)});
        }
    }
    return true;
}

}  // namespace

void drop_floating_blocks(Map& map, FloatingScratch& s, int32_t x, int32_t y, int32_t z) {
    const size_t size_y = map.size_y, size_z = map.size_z;
    const size_t cells = size_t(map.size_x) * size_y * size_z;
    if (cells == 0 || map.blocks.size() != cells) return;
    if (map.in_bounds(x, y, z) && !map_is_solid(map, x, y, z)) return;

    bool floats = false;
    try {
        if (!marks_for(s, cells)) return;
        floats = search_floats(map, s, {x, y, z}, [](int64_t, int64_t, int64_t) { return true; });
    } catch (const std::bad_alloc&) {
        // Nothing has been removed yet; clear what was marked, give the
        // memory back and leave the map as it was.
        clear_marks(s, size_y, size_z);
        std::vector<FloatingCell>().swap(s.stack);
        std::vector<FloatingCell>().swap(s.visited);
        return;
    }
    // Every mark set belongs to a visited cell: the bitmap is clear again for the next search.
    clear_marks(s, size_y, size_z);
    if (!floats) return;
    for (const FloatingCell& c : s.visited) map_drop_block(map, c.x, c.y, c.z);
}

namespace {

bool is_taken(std::span<const Vector3i> taken, int64_t x, int64_t y, int64_t z) {
    return std::any_of(taken.begin(), taken.end(), [&](const Vector3i& t) { return t.x == x && t.y == y && t.z == z; });
}

// One search of drop_floating_blocks that removes nothing and counts the
// taken cells as air: true with the structure in s.visited when it floats.
bool floats_without(const Map& map, FloatingScratch& s, std::span<const Vector3i> taken, FloatingCell start) {
    const size_t size_y = map.size_y, size_z = map.size_z;
    if (!marks_for(s, size_t(map.size_x) * size_y * size_z)) return false;
    bool floats = false;
    try {
        floats =
            search_floats(map, s, start, [&](int64_t x, int64_t y, int64_t z) { return !is_taken(taken, x, y, z); });
    } catch (const std::bad_alloc&) {
        floats = false;
    }
    // The bitmap is left clear for the next search, whatever the outcome.
    clear_marks(s, size_y, size_z);
    return floats;
}

}  // namespace

void floating_after(const Map& map, FloatingScratch& s, std::span<const Vector3i> taken, size_t limit,
                    std::vector<Vector3i>& out) {
    const size_t cells = size_t(map.size_x) * map.size_y * map.size_z;
    if (cells == 0 || map.blocks.size() != cells) return;
    std::unordered_set<size_t> seen;
    try {
        for (const Vector3i& t : taken) {
            for (const FloatingCell& d : NEIGHBOURS) {
                const int64_t x = int64_t(t.x) + d.x, y = int64_t(t.y) + d.y, z = int64_t(t.z) + d.z;
                if (!map.in_bounds(x, y, z) || !map_is_solid(map, int(x), int(y), int(z)) || is_taken(taken, x, y, z))
                    continue;
                const size_t index = (size_t(x) * map.size_y + size_t(y)) * map.size_z + size_t(z);
                if (seen.count(index)) continue;  // part of a structure already gathered
                if (!floats_without(map, s, taken, {int32_t(x), int32_t(y), int32_t(z)})) continue;
                for (const FloatingCell& c : s.visited) {
                    if (out.size() >= limit) return;
                    if (seen.insert((size_t(c.x) * map.size_y + size_t(c.y)) * map.size_z + size_t(c.z)).second)
                        out.push_back({c.x, c.y, c.z});
                }
            }
        }
    } catch (const std::bad_alloc&) {
        std::vector<FloatingCell>().swap(s.stack);
        std::vector<FloatingCell>().swap(s.visited);
    }
}
