// Floating blocks: after a removal, a solid structure that no longer reaches
// the two bottom layers through face-adjacent cells falls out of the world.
// Only the server's store changes; every client applies the same rule itself.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "core/types.h"
#include "world/map.h"

struct FloatingCell {
    int32_t x = 0, y = 0, z = 0;
};

// What one search needs, kept by the caller between calls so that a search
// next to grounded terrain allocates nothing and resets nothing per cell.
struct FloatingScratch {
    struct FreeWords {
        void operator()(uint64_t* p) const { std::free(p); }
    };
    // One bit per map cell, indexed like Map::blocks: set once the current
    // search has visited the cell. Every search clears the words of the cells
    // it visited before it returns, so all bits are clear between searches.
    // Zeroed lazily by the system: only the pages searches touch take
    // memory, at most one bit per cell (2 MiB for 512 x 512 x 64).
    std::unique_ptr<uint64_t[], FreeWords> marks;
    size_t mark_cells = 0;
    std::vector<FloatingCell> stack;
    // Cells visited in the current search, removed only once it has ended.
    std::vector<FloatingCell> visited;
};

// Cells at or below this z are ground (also the layers that cannot be destroyed).
inline int32_t floating_ground_z(const Map& map) { return int32_t(map.size_z) - 2; }

// Run on each face neighbour of a removed cell (which may lie outside the map,
// e.g. z = -1 above the top layer). When the solid structure containing
// (x, y, z) reaches no ground cell, every cell of it is removed through
// map_remove_block. When memory runs out the map is left unchanged.
void drop_floating_blocks(Map& map, FloatingScratch& scratch, int32_t x, int32_t y, int32_t z);

// The cells that would fall once the cells in `taken` are gone: every
// structure touching a face of a taken cell that no longer reaches the
// ground, each in the order its search met them, none twice and at most
// `limit` in all, appended to out (which taken must not point into). The map
// is not changed. A search that runs out of memory
// adds nothing.
void floating_after(const Map& map, FloatingScratch& scratch, std::span<const Vector3i> taken, size_t limit,
                    std::vector<Vector3i>& out);
