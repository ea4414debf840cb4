#include "world/floating.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <unordered_set>

namespace {

// The stacks grow in large steps: a floating structure of a few hundred
// thousand cells reallocates a handful of times, not once per doubling.
constexpr size_t STACK_STEP = 250000;

// Cells the cell-by-cell search may visit before a drop takes the structure
// run by run instead (a few hundred microseconds at worst).
constexpr size_t CELL_BY_CELL_LIMIT = 4096;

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
    constexpr size_t AHEAD = 16;
    const std::vector<FloatingCell>& v = s.visited;
    for (size_t i = 0; i < v.size(); ++i) {
        if (i + AHEAD < v.size()) __builtin_prefetch(marks + (cell_index(v[i + AHEAD], size_y, size_z) >> 6), 1);
        marks[cell_index(v[i], size_y, size_z) >> 6] = 0;
    }
}

// Face neighbours in push order. The cell below goes last, so it is popped
// first and the search heads for the ground.
constexpr FloatingCell NEIGHBOURS[6] = {{0, 0, -1}, {0, -1, 0}, {0, 1, 0}, {-1, 0, 0}, {1, 0, 0}, {0, 0, 1}};

// One depth-first search from start, in the clients' order: Floats when the
// structure reaches no ground cell, the structure then in s.visited and
// marked; Unfinished once it has visited limit cells without an answer.
// Cells for which solid() is false count as air. Only the start may lie
// outside the map (z = -1 above the top layer); it is popped once and needs
// no mark. Throws std::bad_alloc when the stacks cannot grow. Every mark it
// sets belongs to a cell of s.visited, whatever the outcome.
//
// Two shortcuts keep the order of the plain search (pop, skip a marked cell,
// push the six neighbours): a neighbour already marked is not pushed, since
// its pop would only be skipped; and a ground neighbour ends the search as
// soon as it is pushed, since its pop would end it with the same answer.
enum class Search { Grounded, Floats, Unfinished };

template <class Solid>
Search search_floats(const Map& map, FloatingScratch& s, FloatingCell start, size_t limit, Solid&& solid) {
    const int32_t size_x = map.size_x, size_y = map.size_y, size_z = map.size_z;
    const size_t step_x = size_t(size_y) * size_t(size_z), step_y = size_t(size_z);
    const int32_t ground = floating_ground_z(map);
    uint64_t* marks = s.marks.get();
    const uint32_t* blocks = map.blocks.data();
    s.stack.clear();
    s.visited.clear();
    if (start.z >= ground) return Search::Grounded;
    reserve_for_pop(s.stack);
    if (map.in_bounds(start.x, start.y, start.z)) {
        s.stack.push_back(start);
    } else {
        // Popped once, unmarked: its neighbours inside the map go on the stack.
        for (const FloatingCell& d : NEIGHBOURS) {
            const int64_t nx = int64_t(start.x) + d.x, ny = int64_t(start.y) + d.y, nz = int64_t(start.z) + d.z;
            if (!map.in_bounds(nx, ny, nz) || !map_is_solid(map, int(nx), int(ny), int(nz)) || !solid(nx, ny, nz))
                continue;
            if (nz >= ground) return Search::Grounded;
            s.stack.push_back({int32_t(nx), int32_t(ny), int32_t(nz)});
        }
    }
    while (!s.stack.empty()) {
        const FloatingCell c = s.stack.back();
        s.stack.pop_back();
        const size_t index = (size_t(c.x) * size_t(size_y) + size_t(c.y)) * size_t(size_z) + size_t(c.z);
        {
            uint64_t& word = marks[index >> 6];
            const uint64_t bit = uint64_t(1) << (index & 63);
            if (word & bit) continue;  // pushed twice before its first visit
            if (s.visited.size() >= limit) return Search::Unfinished;
            word |= bit;
        }
        if (s.visited.size() == s.visited.capacity()) s.visited.reserve(s.visited.capacity() + STACK_STEP);
        s.visited.push_back(c);
        reserve_for_pop(s.stack);
        // One neighbour inside the map (checked by the caller): an unmarked
        // solid one goes on the stack; false when it is ground.
        const auto push = [&](int32_t x, int32_t y, int32_t z, size_t at) {
            if (!(blocks[at] & BLOCK_SOLID_BIT)) return true;
            if (marks[at >> 6] & (uint64_t(1) << (at & 63))) return true;
            if (!solid(x, y, z)) return true;
            if (z >= ground) return false;
            s.stack.push_back({x, y, z});
            return true;
        };
        // NEIGHBOURS' order, unrolled.
        if ((c.z > 0 && !push(c.x, c.y, c.z - 1, index - 1)) || (c.y > 0 && !push(c.x, c.y - 1, c.z, index - step_y)) ||
            (c.y + 1 < size_y && !push(c.x, c.y + 1, c.z, index + step_y)) ||
            (c.x > 0 && !push(c.x - 1, c.y, c.z, index - step_x)) ||
            (c.x + 1 < size_x && !push(c.x + 1, c.y, c.z, index + step_x)) ||
            (c.z + 1 < size_z && !push(c.x, c.y, c.z + 1, index + 1)))
            return Search::Grounded;
    }
    return Search::Floats;
}

// The same answer as search_floats with every solid cell counted, and the
// same cells in s.visited when it floats, met in another order: runs of
// cells along y (neighbouring columns, close in memory) are taken whole, and
// each run seeds the runs beside it in x and z. A structure of 100 000 cells
// costs a fraction of the cell-by-cell search, which reads each cell's
// neighbours 128 KiB apart. Throws std::bad_alloc when the stacks cannot grow.
bool structure_floats(const Map& map, FloatingScratch& s, FloatingCell start) {
    const int32_t size_x = map.size_x, size_y = map.size_y, size_z = map.size_z;
    const size_t step_x = size_t(size_y) * size_t(size_z), step_y = size_t(size_z);
    const int32_t ground = floating_ground_z(map);
    uint64_t* marks = s.marks.get();
    const uint32_t* blocks = map.blocks.data();
    const auto marked = [&](size_t at) { return (marks[at >> 6] >> (at & 63)) & 1; };
    const auto open = [&](size_t at) { return (blocks[at] & BLOCK_SOLID_BIT) && !marked(at); };
    const auto seed = [&](const FloatingCell& c) {
        if (s.stack.size() == s.stack.capacity()) s.stack.reserve(s.stack.capacity() + STACK_STEP);
        s.stack.push_back(c);
    };
    s.stack.clear();
    s.visited.clear();
    if (start.z >= ground) return false;
    if (map.in_bounds(start.x, start.y, start.z)) {
        seed(start);
    } else {
        for (const FloatingCell& d : NEIGHBOURS) {
            const int64_t nx = int64_t(start.x) + d.x, ny = int64_t(start.y) + d.y, nz = int64_t(start.z) + d.z;
            if (!map.in_bounds(nx, ny, nz) || !map_is_solid(map, int(nx), int(ny), int(nz))) continue;
            if (nz >= ground) return false;
            seed({int32_t(nx), int32_t(ny), int32_t(nz)});
        }
    }
    while (!s.stack.empty()) {
        const FloatingCell c = s.stack.back();
        s.stack.pop_back();
        const size_t base = size_t(c.x) * step_x + size_t(c.z);  // (c.x, 0, c.z)
        if (marked(base + size_t(c.y) * step_y)) continue;
        // The run through c along y: solid, unmarked, never ground (c.z is not).
        int32_t y0 = c.y, y1 = c.y;
        while (y0 > 0 && open(base + size_t(y0 - 1) * step_y)) --y0;
        while (y1 + 1 < size_y && open(base + size_t(y1 + 1) * step_y)) ++y1;
        const size_t run = size_t(y1 - y0) + 1;
        if (s.visited.size() + run > s.visited.capacity())
            s.visited.reserve(s.visited.capacity() + std::max(run, STACK_STEP));
        for (int32_t y = y0; y <= y1; ++y) {
            const size_t at = base + size_t(y) * step_y;
            marks[at >> 6] |= uint64_t(1) << (at & 63);
            s.visited.push_back({c.x, y, c.z});
        }
        // The lines beside it: one seed per stretch of open cells; a solid
        // ground cell there holds the whole structure.
        const FloatingCell beside[4] = {{c.x - 1, 0, c.z}, {c.x + 1, 0, c.z}, {c.x, 0, c.z - 1}, {c.x, 0, c.z + 1}};
        for (const FloatingCell& line : beside) {
            if (line.x < 0 || line.x >= size_x || line.z < 0 || line.z >= size_z) continue;
            const size_t line_base = size_t(line.x) * step_x + size_t(line.z);
            bool in_stretch = false;
            for (int32_t y = y0; y <= y1; ++y) {
                const size_t at = line_base + size_t(y) * step_y;
                if (!open(at)) {
                    in_stretch = false;
                    continue;
                }
                if (line.z >= ground) return false;
                if (!in_stretch) seed({line.x, y, line.z});
                in_stretch = true;
            }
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
        // Next to terrain the cell-by-cell search, which heads for the
        // ground, answers within a few cells; a structure that keeps it
        // going is taken again run by run.
        const Search first =
            search_floats(map, s, {x, y, z}, CELL_BY_CELL_LIMIT, [](int64_t, int64_t, int64_t) { return true; });
        if (first == Search::Unfinished) {
            clear_marks(s, size_y, size_z);
            floats = structure_floats(map, s, {x, y, z});
        } else {
            floats = first == Search::Floats;
        }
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
    // A large structure spans far more cache lines than the caches hold:
    // ask for each cell's line a few removals ahead.
    constexpr size_t AHEAD = 16;
    const std::vector<FloatingCell>& cells_out = s.visited;
    for (size_t i = 0; i < cells_out.size(); ++i) {
        if (i + AHEAD < cells_out.size()) {
            const FloatingCell& a = cells_out[i + AHEAD];
            __builtin_prefetch(map.column(a.x, a.y) + a.z, 1);
        }
        map_drop_block(map, cells_out[i].x, cells_out[i].y, cells_out[i].z);
    }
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
        floats = search_floats(map, s, start, SIZE_MAX, [&](int64_t x, int64_t y, int64_t z) {
                     return !is_taken(taken, x, y, z);
                 }) == Search::Floats;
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
