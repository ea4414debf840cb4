#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "world/map.h"
#include "world/terrain.h"

TEST(Terrain, SameSeedSameWorldAndSpawnsOnDryLandInsideTheMap) {
    Map a, b, c;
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
    EXPECT_LT(wa.team1_end[0], wa.team2_start[0]);  // opposite sides
    for (int x = wa.team1_start[0]; x <= wa.team1_end[0]; ++x)
        for (int y = wa.team1_start[1]; y <= wa.team1_end[1]; ++y) ASSERT_LT(map_top_z(a, x, y), 62) << x << "," << y;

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
    int water = 0;
    for (int x = 0; x < 512; x += 4)
        for (int y = 0; y < 512; y += 4) water += map_top_z(big, x, y) == 62;
    EXPECT_GT(water, 0);
}
