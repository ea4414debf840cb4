// Cost of the floating-block search. The common case: a surface block dug out
// of the generated 512 x 512 x 64 world, the search run on its six
// neighbours, all grounded. The worst case: the last support of a floating
// platform of 99 856 cells (316 x 316, one cell thick, on one pillar) is cut
// and the whole platform falls (the search of one pass); the same for an
// upright wall across x, whose cells share no run along y. per_call is the
// time of one search. And the
// memory the scratch holds once searches have run all over the map.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <vector>

#include "world/floating.h"
#include "world/map.h"
#include "world/terrain.h"

namespace {

constexpr std::array<std::array<int, 3>, 6> FACES = {
    {{0, 0, -1}, {0, 0, 1}, {-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}}};

void dig(Map& m, FloatingScratch& s, const FloatingCell& c) {
    map_remove_block(m, c.x, c.y, c.z);
    for (auto [dx, dy, dz] : FACES) drop_floating_blocks(m, s, c.x + dx, c.y + dy, c.z + dz);
}

struct Terrain {
    Map map;
    FloatingScratch scratch;
    // Top cells whose removal drops nothing, so the loop can put them back.
    std::vector<FloatingCell> tops;
    Terrain() {
        generate_terrain(map, 1, 512, 512, 64);
        for (int y = 3; y < 509; y += 7)
            for (int x = 5; x < 507; x += 11) {
                const int z = map_top_z(map, x, y);
                if (z < floating_ground_z(map)) tops.push_back({x, y, z});
            }
        // Drop whatever the world holds loosely, until every candidate is stable.
        for (int pass = 0; pass < 8; ++pass) {
            std::vector<FloatingCell> stable;
            for (const FloatingCell& c : tops) {
                const uint32_t word = map.column(c.x, c.y)[c.z];
                const uint64_t before = map.version;
                dig(map, scratch, c);
                if (map.version == before + 1) stable.push_back(c);
                map_set_block(map, c.x, c.y, c.z, word);
            }
            const bool done = stable.size() == tops.size();
            tops.swap(stable);
            if (done) break;
        }
    }
};

void BM_DigNextToGround(benchmark::State& state) {
    static Terrain t;
    size_t i = 0;
    for (auto _ : state) {
        const FloatingCell& c = t.tops[i++ % t.tops.size()];
        const uint32_t word = t.map.column(c.x, c.y)[c.z];
        dig(t.map, t.scratch, c);
        map_set_block(t.map, c.x, c.y, c.z, word);
    }
    state.counters["per_call"] = benchmark::Counter(
        double(FACES.size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["tops"] = double(t.tops.size());
}
BENCHMARK(BM_DigNextToGround);

// The process's resident bytes, from /proc (0 where it cannot be read).
double resident_bytes() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long size = 0, resident = 0;
    const int got = std::fscanf(f, "%lu %lu", &size, &resident);
    std::fclose(f);
    return got == 2 ? double(resident) * double(sysconf(_SC_PAGESIZE)) : 0;
}

// A fresh scratch, then the common dig at every candidate top of the map
// once, as players building all over it for a long while would: how much
// resident memory the scratch has taken by then (the most of any round: a
// later round may be given memory an earlier one already made resident).
void BM_ScratchAfterDiggingEverywhere(benchmark::State& state) {
    static Terrain t;
    double grown = 0;
    for (auto _ : state) {
        FloatingScratch scratch;
        const double before = resident_bytes();
        for (const FloatingCell& c : t.tops) {
            const uint32_t word = t.map.column(c.x, c.y)[c.z];
            dig(t.map, scratch, c);
            map_set_block(t.map, c.x, c.y, c.z, word);
        }
        grown = std::max(grown, resident_bytes() - before);
    }
    state.counters["resident_MiB"] = grown / (1024.0 * 1024.0);
    state.counters["per_call"] =
        benchmark::Counter(double(t.tops.size() * FACES.size()),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ScratchAfterDiggingEverywhere)->Iterations(3)->Unit(benchmark::kMillisecond);

// An empty 512 x 512 x 64 world over two layers of ground, and a pillar on
// the ground at (x, y) whose top is at z `top` (z grows downward), for the
// shape's support to sit on.
void ground_and_pillar(Map& map, int x, int y, int top) {
    map.size_x = map.size_y = 512;
    map.size_z = 64;
    map_allocate(map, BLOCK_REMOVED);
    for (int gx = 0; gx < 512; ++gx)
        for (int gy = 0; gy < 512; ++gy)
            for (int z = 62; z < 64; ++z) map_set_block(map, gx, gy, z, 0x808080);
    for (int z = top; z < 62; ++z) map_set_block(map, x, y, z, 0x808080);
}

struct Platform {
    static constexpr int SIDE = 316, X0 = 98, Y0 = 98, Z = 10, PILLAR = 256;
    Map map;
    FloatingScratch scratch;
    Platform() {
        ground_and_pillar(map, PILLAR, PILLAR, Z + 1);
        build();
    }
    void build() {
        for (int x = X0; x < X0 + SIDE; ++x)
            for (int y = Y0; y < Y0 + SIDE; ++y) map_set_block(map, x, y, Z, 0x3366CC);
        map_set_block(map, PILLAR, PILLAR, Z + 1, 0x808080);
    }
};

// Cuts a shape's last support, the cell above (x, y, z), again and again:
// the search from (x, y, z) drops the whole shape, which is built back
// between runs, off the clock.
template <class Shape>
void cut_last_support(benchmark::State& state, Shape& s, int x, int y, int z, uint64_t cells, const char* not_whole) {
    uint64_t removed = 0;
    double longest = 0;  // ms: the longest single search, the pass a client's cut costs
    for (auto _ : state) {
        map_remove_block(s.map, x, y, z + 1);
        const uint64_t before = s.map.version;
        const auto start = std::chrono::steady_clock::now();
        drop_floating_blocks(s.map, s.scratch, x, y, z);
        longest = std::max(longest,
                           std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        removed = s.map.version - before;
        state.PauseTiming();
        s.build();
        state.ResumeTiming();
    }
    if (removed != cells) state.SkipWithError(not_whole);
    state.counters["cells"] = double(removed);
    state.counters["longest_ms"] = longest;
    state.counters["per_call"] =
        benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_CutLastSupport(benchmark::State& state) {
    static Platform p;
    cut_last_support(state, p, Platform::PILLAR, Platform::PILLAR, Platform::Z,
                     uint64_t(Platform::SIDE) * Platform::SIDE, "the platform did not fall whole");
}
BENCHMARK(BM_CutLastSupport)->Unit(benchmark::kMillisecond);

// A wall 316 cells along x and 50 high, one cell thick in y, hanging from
// one pillar: each run along y is a single cell.
struct Wall {
    static constexpr int SIDE = 316, X0 = 98, Y = 256, TOP = 5, BOTTOM = 54, PILLAR = 256;
    Map map;
    FloatingScratch scratch;
    Wall() {
        ground_and_pillar(map, PILLAR, Y, BOTTOM + 2);
        build();
    }
    void build() {
        for (int x = X0; x < X0 + SIDE; ++x)
            for (int z = TOP; z <= BOTTOM; ++z) map_set_block(map, x, Y, z, 0x3366CC);
        map_set_block(map, PILLAR, Y, BOTTOM + 1, 0x808080);
    }
};

void BM_CutLastSupportOfAWall(benchmark::State& state) {
    static Wall w;
    cut_last_support(state, w, Wall::PILLAR, Wall::Y, Wall::BOTTOM,
                     uint64_t(Wall::SIDE) * (Wall::BOTTOM - Wall::TOP + 1), "the wall did not fall whole");
}
BENCHMARK(BM_CutLastSupportOfAWall)->Unit(benchmark::kMillisecond);

}  // namespace
