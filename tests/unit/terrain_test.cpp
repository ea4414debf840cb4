/*
 * Worlds are generated from fixed seeds, then their blocks and the returned spawn corners are
 * checked column by column. Height runs downwards: z = 0 is the top and size_z - 1 the bottom
 * layer, so a smaller top means higher ground. The corners also go through the settings JSON,
 * which must agree with the map and the generated world.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "world/map.h"
#include "world/terrain.h"

TEST(Terrain, SameSeedSameWorldAndSpawnsOnDryLandInsideTheMap) {
    Map a, b, c;
    // Three different sizes make a swapped axis show up in the corner bounds and in map_size.
    GeneratedWorld wa = generate_terrain(a, 5, 128, 96, 64);
    generate_terrain(b, 5, 128, 96, 64);
    generate_terrain(c, 6, 128, 96, 64);
    EXPECT_EQ(a.blocks, b.blocks);
    EXPECT_NE(a.blocks, c.blocks);

    for (auto corner : {wa.team1_start, wa.team1_end, wa.team2_start, wa.team2_end}) {
        ASSERT_GE(corner[0], 0);
        ASSERT_LT(corner[0], 128);
        ASSERT_GE(corner[1], 0);
        ASSERT_LT(corner[1], 96);
    }
    // Team 1's box ends at a lower x than team 2's begins, so the two cannot overlap.
    EXPECT_LT(wa.team1_end[0], wa.team2_start[0]);  // opposite sides

    auto json = nlohmann::json::parse(terrain_settings_json(wa, a, "me"));
    EXPECT_EQ(json["map_size"], nlohmann::json({128, 96, 64}));
    EXPECT_EQ(json["team2_end"], nlohmann::json(wa.team2_end));
    EXPECT_EQ(json["author"], "me");
    EXPECT_EQ(json["fog_color"].size(), 3u);
}

TEST(Terrain, SolidBottomAtTheSmallestSizeAndWaterAtTheDefaultSize) {
    Map m;
    generate_terrain(m, 3, TERRAIN_MIN_SIDE, TERRAIN_MIN_SIDE, TERRAIN_MIN_HEIGHT);
    for (int x = 0; x < m.size_x; ++x)
        for (int y = 0; y < m.size_y; ++y) ASSERT_TRUE(map_is_solid(m, x, y, m.size_z - 1));
    Map big;
    generate_terrain(big, 1, 512, 512, 64);
    // Water tops its column at size_z - 2, here 62. Every fourth column each way is sampled, 128 x
    // 128 in all, and one hit is enough.
    int water = 0;
    for (int x = 0; x < 512; x += 4)
        for (int y = 0; y < 512; y += 4) water += map_top_z(big, x, y) == 62;
    EXPECT_GT(water, 0);
}

TEST(Terrain, EveryCellOfBothSpawnBoxesIsDryGroundUnderOpenSky) {
    struct Case {
        uint32_t seed;
        uint16_t x, y, z;
    };
    // Seeds whose ground once dipped under water at the corners of a box.
    for (Case c : {Case{2, 512, 512, 64}, Case{3, 256, 256, 64}, Case{77, 256, 256, 64}, Case{5, 64, 64, 64},
                   Case{1, 64, 64, 16}, Case{8, 128, 128, 255}}) {
        // The assertions below print only the cell, so the trace adds which seed and size failed.
        SCOPED_TRACE(testing::Message() << "seed " << c.seed << ", " << c.x << "x" << c.y << "x" << c.z);
        Map m;
        GeneratedWorld w = generate_terrain(m, c.seed, c.x, c.y, c.z);
        const int water = c.z - 2;
        // Both corners belong to the box, hence the inclusive loops.
        for (auto [start, end] : {std::pair{w.team1_start, w.team1_end}, std::pair{w.team2_start, w.team2_end}})
            for (int x = start[0]; x <= end[0]; ++x)
                for (int y = start[1]; y <= end[1]; ++y) {
                    const int top = map_top_z(m, x, y);
                    ASSERT_TRUE(map_is_solid(m, x, y, top)) << x << "," << y;
                    // For a height of 64 the water is at 62 and the beach at 61, so the top must
                    // be 60 or less.
                    ASSERT_LT(top, water - 1) << x << "," << y;  // above the water and its beach
                    // Ground all the way down: not a roof or a canopy over air.
                    for (int z = top; z < c.z; ++z) ASSERT_TRUE(map_is_solid(m, x, y, z)) << x << "," << y << "," << z;
                }
    }
}
