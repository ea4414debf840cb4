// The load tool's view of the world: the cells it picks to build and dig,
// the block changes it copies from the server, and its own player moving by
// the server's rules.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <random>

#include "fixture.h"
#include "game/position.h"
#include "mirror.h"
#include "physics/motion.h"
#include "world.h"

namespace {

constexpr uint16_t SIZE = 32;

// Uneven ground: columns of random height, some stacked high.
Map hilly_map() {
    Map m;
    m.size_x = m.size_y = SIZE;
    m.size_z = 64;
    m.blocks.assign(size_t(SIZE) * SIZE * 64, BLOCK_REMOVED);
    std::mt19937 gen(5);
    for (int x = 0; x < SIZE; ++x)
        for (int y = 0; y < SIZE; ++y) {
            const int top = 50 + int(gen() % 12);
            for (int z = top; z < 64; ++z) map_set_block(m, x, y, z, 0x336699);
        }
    return m;
}

Map flat_map(int floor_z) {
    Map m;
    m.size_x = m.size_y = SIZE;
    m.size_z = 64;
    m.blocks.assign(size_t(SIZE) * SIZE * 64, BLOCK_REMOVED);
    for (int x = 0; x < SIZE; ++x)
        for (int y = 0; y < SIZE; ++y)
            for (int z = floor_z; z < 64; ++z) map_set_block(m, x, y, z, 0x336699);
    return m;
}

size_t solid_count(const Map& m) {
    size_t n = 0;
    for (uint32_t b : m.blocks) n += (b & BLOCK_SOLID_BIT) != 0;
    return n;
}

TEST(BotWorld, PickedCellsKeepToTheServersBuildingRules) {
    const Map map = hilly_map();
    std::mt19937 gen(9);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen); };
    int builds = 0, digs = 0;
    for (int i = 0; i < 2000; ++i) {
        // Standing on the ground somewhere, the map's edges included.
        const float x = float(pick(0, SIZE * 10 - 1)) / 10.0f, y = float(pick(0, SIZE * 10 - 1)) / 10.0f;
        const Vector3f at{x, y, float(map_top_z(map, int(x), int(y))) - 2.36f};
        if (auto c = find_build_cell(map, at, pick)) {
            ++builds;
            ASSERT_TRUE(map.in_bounds(c->x, c->y, c->z));
            EXPECT_FALSE(map_is_solid(map, c->x, c->y, c->z));
            EXPECT_TRUE(map_is_solid(map, c->x, c->y, c->z + 1));  // support below
            EXPECT_LE(int(distance_to_cell(at, *c)), 4);           // the server's reach
            EXPECT_FALSE(std::abs(c->x - int(x)) <= 1 && std::abs(c->y - int(y)) <= 1) << "inside the body";
        }
        if (auto c = find_dig_cell(map, at, pick)) {
            ++digs;
            ASSERT_TRUE(map.in_bounds(c->x, c->y, c->z));
            EXPECT_TRUE(map_is_solid(map, c->x, c->y, c->z));
            EXPECT_LE(c->z, 61);  // the bottom layers never break
            EXPECT_LE(int(distance_to_cell(at, *c)), 4);
        }
    }
    // The rules leave plenty of cells on such ground.
    EXPECT_GT(builds, 1000);
    EXPECT_GT(digs, 1000);

    Map none;
    EXPECT_FALSE(find_build_cell(none, Vector3f{1, 1, 1}, pick));
    EXPECT_FALSE(find_dig_cell(none, Vector3f{1, 1, 1}, pick));
}

TEST(BotWorld, BlockChangesFromTheServerReachTheSharedMap) {
    SharedWorld world;
    pkt::BlockAction a;
    world.apply(a, 0);  // no map yet: nothing to change, nothing to break
    world.install(flat_map(60));
    const size_t floor = solid_count(world.map());

    a.action = ACTION_BUILD;
    a.cell = {5, 5, 59};
    world.apply(a, 0xFF0000);
    a.cell = {5, 5, 58};
    world.apply(a, 0xFF0000);
    EXPECT_TRUE(map_is_solid(world.map(), 5, 5, 58));
    EXPECT_EQ(solid_count(world.map()), floor + 2);

    // Taking the lower block leaves the upper one floating: it falls too.
    a.action = ACTION_DESTROY;
    a.cell = {5, 5, 59};
    world.apply(a, 0);
    EXPECT_FALSE(map_is_solid(world.map(), 5, 5, 58));
    EXPECT_EQ(solid_count(world.map()), floor);

    // The bottom layers stay whatever is sent.
    a.cell = {7, 7, 62};
    world.apply(a, 0);
    EXPECT_TRUE(map_is_solid(world.map(), 7, 7, 62));

    a.action = ACTION_SPADE_DIG;
    a.cell = {9, 9, 61};
    world.apply(a, 0);
    EXPECT_FALSE(map_is_solid(world.map(), 9, 9, 60));
    EXPECT_FALSE(map_is_solid(world.map(), 9, 9, 61));
    EXPECT_TRUE(map_is_solid(world.map(), 9, 9, 62));

    const size_t before = solid_count(world.map());
    a.action = ACTION_GRENADE;
    a.cell = {15, 15, 60};
    world.apply(a, 0);
    EXPECT_EQ(solid_count(world.map()), before - 18);  // layers 60 and 61 of the cube; 59 was air
    a.cell = {0, 15, 60};                              // at the map's edge: no hole
    world.apply(a, 0);
    EXPECT_EQ(solid_count(world.map()), before - 18);

    // A line x-led from (10, 10, 50) to (13, 11, 50): five cells.
    pkt::BlockLine line;
    line.start = {10, 10, 50};
    line.end = {13, 11, 50};
    const size_t lined = solid_count(world.map());
    world.apply(line, 0);
    EXPECT_EQ(solid_count(world.map()), lined + 5);
    EXPECT_TRUE(map_is_solid(world.map(), 10, 10, 50));
    EXPECT_TRUE(map_is_solid(world.map(), 13, 11, 50));

    world.drop();
    EXPECT_FALSE(world.has_map());
}

// The mirror, fed what the bot sends, moves exactly as the server's record
// of the same player fed the same packets.
TEST(BotMirror, MovesAsTheServerMovesThePlayer) {
    constexpr int FLOOR = 60;
    const Vector3f spawn{10.5f, 10.5f, float(FLOOR) - 2.36f};
    SharedWorld world;
    // A step up to a plateau on the way.
    Map stepped = flat_map(FLOOR);
    for (int x = 14; x < SIZE; ++x)
        for (int y = 0; y < SIZE; ++y) map_set_block(stepped, x, y, FLOOR - 1, 0);
    world.install(Map(stepped));

    TestServer t;
    t.server.match.map = stepped;
    t.add_player({.id = 1, .team = 1, .position = {2.5f, 2.5f, 40.0f}});
    Player& p = t.add_player({.id = 0, .team = 0, .position = spawn});
    // As the spawn leaves it: at rest, looking nowhere.
    p.forward = Vector3f{};
    p.velocity = Vector3f{};

    using Clock = std::chrono::steady_clock;
    Clock::time_point now{};
    MovementMirror mirror;
    mirror.spawn(0, spawn, now);
    const auto step = std::chrono::microseconds(20000);
    const float dt = std::chrono::duration<float>(step).count();
    auto advance = [&](int steps) {
        for (int i = 0; i < steps; ++i) {
            now += step;
            mirror.step(world, now);
            t.server.delta_time = dt;
            t.server.time_since_start += dt;
            walk_player(t.server.match.map, p, {t.server.delta_time, t.server.time_since_start});
            ASSERT_EQ(mirror.position(), p.position) << "step " << i;
        }
    };

    // Keys before any orientation go nowhere on either side.
    mirror.keys(1);
    t.deliver(on_input_data, p, pkt::InputData{0, 1});
    advance(10);
    EXPECT_EQ(mirror.position().x, spawn.x);
    EXPECT_EQ(mirror.position().y, spawn.y);

    const Vector3f east{1, 0.2f, 0};
    mirror.orientation(east);
    t.deliver(on_orientation_data, p, pkt::OrientationData{east});
    mirror.keys(1 | 8 | 16);  // forward, right and a jump
    t.deliver(on_input_data, p, pkt::InputData{0, 1 | 8 | 16});
    advance(150);
    EXPECT_GT(mirror.position().x, 15.0f);
    EXPECT_LT(mirror.position().z, spawn.z - 0.5f);  // up the step
    mirror.keys(2);
    t.deliver(on_input_data, p, pkt::InputData{0, 2});
    advance(40);

    // A correction puts the mirror where the server says.
    mirror.correct(Vector3f{3, 4, 5});
    EXPECT_EQ(mirror.position(), (Vector3f{3, 4, 5}));
    // No step comes sooner than a sixtieth of a second after the last.
    const Vector3f held = mirror.position();
    mirror.step(world, now + std::chrono::milliseconds(10));
    EXPECT_EQ(mirror.position(), held);
}

}  // namespace
