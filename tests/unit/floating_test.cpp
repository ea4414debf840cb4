#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <random>
#include <vector>

#include "world/floating.h"
#include "world/map.h"

namespace {

// An all-air map; with_floor fills the two ground layers.
Map air_map(uint16_t x, uint16_t y, uint16_t z, bool with_floor = true) {
    Map m;
    m.size_x = x;
    m.size_y = y;
    m.size_z = z;
    map_allocate(m, BLOCK_REMOVED);
    if (with_floor)
        for (int i = 0; i < x; ++i)
            for (int j = 0; j < y; ++j)
                for (int k = z - 2; k < z; ++k) map_set_block(m, i, j, k, 0x808080);
    return m;
}

void column(Map& m, int x, int y, int z_from, int z_to) {
    for (int z = z_from; z <= z_to; ++z) map_set_block(m, x, y, z, 0x00FF00);
}

// Removes (x, y, z) as a dig would and runs the search on its six neighbours.
void dig(Map& m, FloatingScratch& s, int x, int y, int z) {
    map_remove_block(m, x, y, z);
    for (auto [dx, dy, dz] : {std::array{0, 0, -1}, {0, 0, 1}, {-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}})
        drop_floating_blocks(m, s, x + dx, y + dy, z + dz);
}

// Independent of the search order: the solid non-ground cells face-connected
// to the start fall when none of them touches a ground cell.
std::vector<uint32_t> expected_after(const Map& m, int x, int y, int z) {
    std::vector<uint32_t> out = m.blocks;
    const int ground = m.size_z - 2;
    auto solid = [&](int64_t i, int64_t j, int64_t k) { return m.in_bounds(i, j, k) && map_is_solid(m, i, j, k); };
    if (m.in_bounds(x, y, z) && !solid(x, y, z)) return out;
    if (z >= ground) return out;
    std::vector<bool> seen(m.blocks.size());
    std::vector<std::array<int, 3>> component;
    std::deque<std::array<int, 3>> queue;
    const int dirs[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    auto visit = [&](int i, int j, int k) {
        for (auto& d : dirs) {
            const int a = i + d[0], b = j + d[1], c = k + d[2];
            if (!solid(a, b, c)) continue;
            if (c >= ground) return false;
            const size_t key = (size_t(a) * m.size_y + b) * m.size_z + c;
            if (!seen[key]) seen[key] = true, queue.push_back({a, b, c});
        }
        return true;
    };
    if (m.in_bounds(x, y, z)) {
        seen[(size_t(x) * m.size_y + y) * m.size_z + z] = true;
        queue.push_back({x, y, z});
    } else if (!visit(x, y, z)) {
        return out;
    }
    while (!queue.empty()) {
        auto [i, j, k] = queue.front();
        queue.pop_front();
        component.push_back({i, j, k});
        if (!visit(i, j, k)) return out;
    }
    for (auto [i, j, k] : component) out[(size_t(i) * m.size_y + j) * m.size_z + k] = BLOCK_REMOVED;
    return out;
}

size_t solid_cells(const Map& m) {
    size_t n = 0;
    for (uint32_t w : m.blocks) n += (w & BLOCK_SOLID_BIT) != 0;
    return n;
}

}  // namespace

// 8 x 8 x 8: ground is z 6 and 7.
TEST(FloatingBlocks, RemovingTheOnlySupportDropsWhatItHeld) {
    Map m = air_map(8, 8, 8);
    FloatingScratch s;
    column(m, 3, 3, 2, 5);                // a pillar on the floor
    map_set_block(m, 4, 3, 2, 0xFF0000);  // and an arm at its top
    const size_t floor = solid_cells(m) - 5;

    dig(m, s, 3, 3, 5);
    EXPECT_EQ(solid_cells(m), floor);
    for (int z = 2; z <= 4; ++z) EXPECT_EQ(m.column(3, 3)[z], BLOCK_REMOVED) << z;
    EXPECT_EQ(m.column(4, 3)[2], BLOCK_REMOVED);
}

TEST(FloatingBlocks, BridgeStandsWhileEitherEndIsHeld) {
    struct Case {
        const char* name;
        std::vector<int> cut_pillars;  // x of the pillars cut just under the deck
        bool falls;
    };
    for (const Case& c :
         {Case{"left cut", {1}, false}, Case{"right cut", {6}, false}, Case{"both cut", {1, 6}, true}}) {
        SCOPED_TRACE(c.name);
        Map m = air_map(8, 8, 8);
        FloatingScratch s;
        column(m, 1, 4, 2, 5);
        column(m, 6, 4, 2, 5);
        for (int x = 2; x <= 5; ++x) map_set_block(m, x, 4, 2, 0x0000FF);
        for (int x : c.cut_pillars) dig(m, s, x, 4, 3);
        const uint64_t version = m.version;
        drop_floating_blocks(m, s, 3, 4, 2);  // from the middle of the deck
        EXPECT_EQ(map_is_solid(m, 3, 4, 2), !c.falls);
        EXPECT_EQ(map_is_solid(m, 1, 4, 2), !c.falls);
        EXPECT_EQ(map_is_solid(m, 6, 4, 2), !c.falls);
        if (!c.falls) {
            EXPECT_EQ(m.version, version);
        }
    }
}

TEST(FloatingBlocks, OnlyTheTwoBottomLayersHoldAStructure) {
    struct Case {
        const char* name;
        int bottom_z;    // lowest cell of the pillar at (2, 2)
        bool side_foot;  // plus one cell at (3, 2, Z-2), beside the pillar's lowest cell
        bool falls;
    };
    for (const Case& c : {Case{"rests on Z-2", 6, false, false}, Case{"ends at Z-3 above air", 5, false, true},
                          Case{"held only by a side cell at Z-2", 6, true, false}}) {
        SCOPED_TRACE(c.name);
        Map m = air_map(6, 6, 8, /*with_floor=*/false);
        FloatingScratch s;
        column(m, 2, 2, 1, c.bottom_z);
        if (c.side_foot) {
            // The pillar itself stops at Z-3; its only contact is the side cell.
            map_remove_block(m, 2, 2, 6);
            map_set_block(m, 3, 2, 5, 0);
            map_set_block(m, 3, 2, 6, 0);
        }
        const auto expected = expected_after(m, 2, 2, 1);
        const uint64_t version = m.version;
        drop_floating_blocks(m, s, 2, 2, 1);
        EXPECT_EQ(m.blocks, expected);
        EXPECT_EQ(solid_cells(m) == 0, c.falls);
        // One advance per removed cell (z = 1 .. bottom_z), none when it stands.
        EXPECT_EQ(m.version, version + (c.falls ? uint64_t(c.bottom_z) : 0));
    }
}

TEST(FloatingBlocks, SecondNeighbourOfAFallenStructureFindsAir) {
    Map m = air_map(8, 8, 8);
    FloatingScratch s;
    // A ring held by one pillar at (2, 2); cutting the pillar leaves both ring
    // cells (1, 2) and (3, 2) beside the cut as neighbours of one structure.
    for (int x = 1; x <= 5; ++x) {
        map_set_block(m, x, 1, 3, 0);
        map_set_block(m, x, 5, 3, 0);
    }
    for (int y = 2; y <= 4; ++y) {
        map_set_block(m, 1, y, 3, 0);
        map_set_block(m, 5, y, 3, 0);
    }
    column(m, 1, 1, 4, 5);
    map_remove_block(m, 1, 1, 4);  // the ring now hangs from nothing
    const size_t ring = 16;
    const size_t before = solid_cells(m);
    const uint64_t version = m.version;

    drop_floating_blocks(m, s, 2, 1, 3);
    EXPECT_EQ(solid_cells(m), before - ring);
    EXPECT_EQ(m.version, version + ring);
    drop_floating_blocks(m, s, 1, 2, 3);
    EXPECT_EQ(m.version, version + ring);
}

TEST(FloatingBlocks, AirAndCellsOutsideTheMap) {
    struct Case {
        const char* name;
        int32_t x, y, z;
        bool floating_top;  // a lone solid cell at (2, 2, 0)
        size_t removed;
    };
    for (const Case& c : {
             Case{"air cell", 2, 2, 3, true, 0},
             Case{"above the top, air below", 4, 4, -1, true, 0},
             Case{"beside the map, air beside", -1, 4, 3, true, 0},
             Case{"far outside", INT32_MAX, INT32_MIN, INT32_MAX, true, 0},
             Case{"beside the map at ground depth", -1, 2, 6, false, 0},
             Case{"above a floating top cell", 2, 2, -1, true, 1},
         }) {
        SCOPED_TRACE(c.name);
        Map m = air_map(6, 6, 8);
        FloatingScratch s;
        column(m, 0, 2, 3, 5);  // grounded, at the map's edge
        if (c.floating_top) map_set_block(m, 2, 2, 0, 0);
        const std::vector<uint32_t> blocks = m.blocks;
        const uint64_t version = m.version;
        drop_floating_blocks(m, s, c.x, c.y, c.z);
        EXPECT_EQ(m.version, version + c.removed);
        if (c.removed == 0) {
            EXPECT_EQ(m.blocks, blocks);
        } else {
            EXPECT_FALSE(map_is_solid(m, 2, 2, 0));
        }
    }
}

TEST(FloatingBlocks, EmptyStoreIsLeftAlone) {
    Map m;
    m.size_x = m.size_y = m.size_z = 8;  // sized but never loaded
    FloatingScratch s;
    drop_floating_blocks(m, s, 1, 1, 1);
    EXPECT_TRUE(m.blocks.empty());
    EXPECT_EQ(m.version, 0u);
}

// One scratch across many calls and two map sizes, against a flood fill.
TEST(FloatingBlocks, OneScratchAgreesWithAFloodFillOverManyCalls) {
    std::mt19937 rng(12345);
    FloatingScratch s;
    int removals = 0;
    for (int round = 0; round < 60; ++round) {
        const uint16_t side = round % 3 == 2 ? 9 : 6;
        Map m = air_map(side, side, 10, /*with_floor=*/round % 2 == 0);
        for (uint32_t& w : m.blocks)
            if (rng() % 100 < 55) w = BLOCK_DEFAULT_SOLID;
        for (int call = 0; call < 40; ++call) {
            const int x = int(rng() % (side + 2)) - 1, y = int(rng() % (side + 2)) - 1, z = int(rng() % 12) - 1;
            if (m.in_bounds(x, y, z) && z < m.size_z - 2) map_remove_block(m, x, y, z);
            const int nz = z + int(rng() % 3) - 1;
            const auto expected = expected_after(m, x, y, nz);
            const uint64_t version = m.version;
            drop_floating_blocks(m, s, x, y, nz);
            ASSERT_EQ(m.blocks, expected)
                << "round " << round << " call " << call << " at " << x << "," << y << "," << nz;
            removals += m.version != version;
        }
    }
    EXPECT_GT(removals, 20);  // the table above really exercised removals
}

// Whether every mark of the scratch is clear, as it must be between searches.
bool marks_clear(const FloatingScratch& s) {
    for (size_t i = 0; i < (s.mark_cells + 63) / 64; ++i)
        if (s.marks[i] != 0) return false;
    return true;
}

// A search leaves no mark behind, whether it ends on the ground, drops a
// structure or meets air: a cell one search visited is unvisited for the next.
TEST(FloatingBlocks, MarksOfOneSearchDoNotLeakIntoTheNext) {
    Map m = air_map(6, 6, 8);  // 8 cells a column: one mark word spans eight columns
    FloatingScratch s;
    column(m, 2, 2, 1, 5);
    column(m, 3, 2, 1, 1);                // a ledge sharing the pillar's mark word
    drop_floating_blocks(m, s, 2, 2, 3);  // grounded: the pillar stands
    ASSERT_TRUE(map_is_solid(m, 2, 2, 3));
    EXPECT_TRUE(marks_clear(s));

    map_remove_block(m, 2, 2, 5);
    drop_floating_blocks(m, s, 2, 2, 4);  // the same cells, now cut off: they fall
    for (int z = 1; z <= 4; ++z) EXPECT_FALSE(map_is_solid(m, 2, 2, z)) << z;
    EXPECT_FALSE(map_is_solid(m, 3, 2, 1));
    EXPECT_TRUE(marks_clear(s));

    drop_floating_blocks(m, s, 2, 2, 4);  // air: nothing to search
    EXPECT_TRUE(marks_clear(s));

    // A map of another size gets marks of its own size, clear.
    Map big = air_map(9, 7, 10);
    column(big, 8, 6, 2, 7);
    big.column(8, 6)[8] = BLOCK_REMOVED;
    drop_floating_blocks(big, s, 8, 6, 7);
    EXPECT_EQ(s.mark_cells, size_t(9) * 7 * 10);
    for (int z = 2; z <= 7; ++z) EXPECT_FALSE(map_is_solid(big, 8, 6, z)) << z;
    EXPECT_TRUE(marks_clear(s));
}

// More cells than one growth step of the stacks.
TEST(FloatingBlocks, StructureLargerThanOneStackStepFallsWhole) {
    Map m = air_map(512, 512, 4);
    FloatingScratch s;
    for (int x = 0; x < 512; ++x)
        for (int y = 0; y < 512; ++y) m.column(x, y)[0] = BLOCK_DEFAULT_SOLID;
    m.column(100, 100)[1] = BLOCK_DEFAULT_SOLID;  // the only support
    drop_floating_blocks(m, s, 7, 9, 0);
    EXPECT_TRUE(map_is_solid(m, 300, 300, 0));

    const uint64_t version = m.version;
    dig(m, s, 100, 100, 1);
    EXPECT_EQ(m.version, version + 1 + 512 * 512);
    EXPECT_EQ(solid_cells(m), size_t(2) * 512 * 512);  // the floor alone
}

namespace {

// The plain cell-by-cell search in the clients' order: pop, skip a visited
// cell, stop at a ground cell, push the six face neighbours with the cell
// below last. The cells of a floating structure in the order it meets them,
// or nothing when the structure is grounded. air: cells counted as air.
std::vector<Vector3i> clients_search(const Map& m, Vector3i start, const std::vector<Vector3i>& air = {}) {
    const int ground = m.size_z - 2;
    auto is_air = [&](int x, int y, int z) {
        for (const Vector3i& a : air)
            if (a.x == x && a.y == y && a.z == z) return true;
        return false;
    };
    std::vector<bool> seen(m.blocks.size());
    std::vector<Vector3i> stack{start}, met;
    const int order[6][3] = {{0, 0, -1}, {0, -1, 0}, {0, 1, 0}, {-1, 0, 0}, {1, 0, 0}, {0, 0, 1}};
    while (!stack.empty()) {
        const Vector3i c = stack.back();
        stack.pop_back();
        if (c.z >= ground) return {};
        if (m.in_bounds(c.x, c.y, c.z)) {
            const size_t key = (size_t(c.x) * m.size_y + c.y) * m.size_z + c.z;
            if (seen[key]) continue;
            seen[key] = true;
            met.push_back(c);
        }
        for (auto& d : order) {
            const int x = c.x + d[0], y = c.y + d[1], z = c.z + d[2];
            if (m.in_bounds(x, y, z) && map_is_solid(m, x, y, z) && !is_air(x, y, z)) stack.push_back({x, y, z});
        }
    }
    return met;
}

}  // namespace

// The worst collapse a client can build: the last support of a 316 x 316
// platform cut on the full-size world. The same cells fall as in the clients'
// search, each removed once through the store's journal, and the scratch is
// clear afterwards.
TEST(FloatingBlocks, TheLargestPlatformFallsAsTheClientsSearchHasIt) {
    Map m = air_map(512, 512, 64);
    FloatingScratch s;
    constexpr int SIDE = 316, X0 = 98, Y0 = 98, Z = 10, PILLAR = 256;
    for (int x = X0; x < X0 + SIDE; ++x)
        for (int y = Y0; y < Y0 + SIDE; ++y) map_set_block(m, x, y, Z, 0x3366CC);
    column(m, PILLAR, PILLAR, Z + 1, 61);
    map_set_block(m, 40, 40, 30, 0xAA0000);  // a loose cell elsewhere stays: it is not touched
    map_remove_block(m, PILLAR, PILLAR, Z + 1);

    const std::vector<Vector3i> falls = clients_search(m, {PILLAR, PILLAR, Z});
    ASSERT_EQ(falls.size(), size_t(SIDE) * SIDE);
    std::vector<uint32_t> expected = m.blocks;
    for (const Vector3i& c : falls) expected[(size_t(c.x) * 512 + c.y) * 64 + c.z] = BLOCK_REMOVED;

    map_clear_journal(m);
    const uint64_t version = m.version;
    drop_floating_blocks(m, s, PILLAR, PILLAR, Z);
    EXPECT_EQ(m.version, version + falls.size());  // one removal a cell
    EXPECT_TRUE(m.blocks == expected);
    // Each cell of the platform is a column of its own: the journal names each once.
    std::vector<uint32_t> columns = m.changed_columns, wanted;
    for (const Vector3i& c : falls) wanted.push_back(uint32_t(c.x) * 512 + uint32_t(c.y));
    std::sort(columns.begin(), columns.end());
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(columns, wanted);
    EXPECT_TRUE(marks_clear(s));
}

// Structures of thousands of cells, where a drop takes the structure run by
// run once the cell-by-cell search has gone on long: random solids over maps
// with and without a floor, cut at random, against a flood fill; and the
// cells floating_after reports, in the clients' order. Grounded ones touch
// the ground only far from the cut.
TEST(FloatingBlocks, LargeStructuresAgreeWithAFloodFillAndTheClientsOrder) {
    struct Case {
        const char* name;
        uint16_t side, height;
        unsigned percent;  // solid cells above the floor
        bool with_floor;
    };
    const Case cases[] = {
        {"dense, floored", 64, 12, 70, true},
        {"dense, no floor", 64, 12, 70, false},
        {"near the threshold, floored", 72, 16, 35, true},
        {"near the threshold, no floor", 72, 16, 35, false},
        {"sheets, no floor", 96, 6, 85, false},
    };
    std::mt19937 rng(777);
    FloatingScratch s;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t large = 0;
        for (int round = 0; round < 4; ++round) {
            Map m = air_map(c.side, c.side, c.height, c.with_floor);
            for (int x = 0; x < c.side; ++x)
                for (int y = 0; y < c.side; ++y)
                    for (int z = 0; z < c.height - 2; ++z)
                        if (rng() % 100 < c.percent) m.column(x, y)[z] = BLOCK_DEFAULT_SOLID;
            for (int call = 0; call < 12; ++call) {
                const int x = int(rng() % c.side), y = int(rng() % c.side), z = int(rng() % (c.height - 2));
                if (!map_is_solid(m, x, y, z)) continue;
                const Vector3i cut{x, y, z};
                // What floating_after says before the cut, in the clients' order.
                std::vector<Vector3i> expected_order;
                std::vector<bool> listed(m.blocks.size());
                for (auto [dx, dy, dz] :
                     {std::array{0, 0, -1}, {0, -1, 0}, {0, 1, 0}, {-1, 0, 0}, {1, 0, 0}, {0, 0, 1}}) {
                    const Vector3i n{x + dx, y + dy, z + dz};
                    if (!m.in_bounds(n.x, n.y, n.z) || !map_is_solid(m, n.x, n.y, n.z)) continue;
                    const size_t key = (size_t(n.x) * m.size_y + n.y) * m.size_z + n.z;
                    if (listed[key]) continue;  // part of a structure already listed
                    for (const Vector3i& f : clients_search(m, n, {cut})) {
                        listed[(size_t(f.x) * m.size_y + f.y) * m.size_z + f.z] = true;
                        expected_order.push_back(f);
                    }
                }
                std::vector<Vector3i> reported;
                const Vector3i taken[] = {cut};
                floating_after(m, s, taken, SIZE_MAX, reported);
                ASSERT_TRUE(reported == expected_order) << "round " << round << " call " << call;

                map_remove_block(m, x, y, z);
                for (auto [dx, dy, dz] :
                     {std::array{0, 0, -1}, {0, 0, 1}, {-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}}) {
                    const auto expected = expected_after(m, x + dx, y + dy, z + dz);
                    drop_floating_blocks(m, s, x + dx, y + dy, z + dz);
                    ASSERT_TRUE(m.blocks == expected) << "round " << round << " call " << call;
                }
                EXPECT_TRUE(marks_clear(s));
                large += expected_order.size() > 4096;
            }
        }
        if (!c.with_floor) {
            EXPECT_GT(large, 0u);  // structures past the cell-by-cell limit really fell
        }
    }
}
