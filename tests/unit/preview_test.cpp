// Drawing a map from above: relief shading, empty columns and spawn boxes at
// and beyond the map's edges.
#include <gtest/gtest.h>

#include "world/map.h"
#include "world/preview.h"
#include "world/terrain.h"
#include "world/vxl_stream.h"

namespace {

PreviewRgb rgb(uint32_t c) { return {uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)}; }

// A side x side x 40 map of flat ground at z = 30 in one colour.
Map flat(uint32_t color, uint16_t side = 8) {
    Map m;
    m.size_x = side, m.size_y = side, m.size_z = 40;
    m.blocks.assign(size_t(side) * side * 40, BLOCK_REMOVED);
    for (int x = 0; x < side; ++x)
        for (int y = 0; y < side; ++y)
            for (int z = 30; z < 40; ++z) map_set_block(m, x, y, z, color);
    return m;
}

constexpr std::array<PreviewBox, 2> NO_BOXES{PreviewBox{-9, -9, -5, -5}, PreviewBox{100, 100, 120, 120}};

TEST(Preview, ReliefScalesTheColourByTheStepAndStopsAtItsBounds) {
    Map m = flat(0x646464);  // 100, 100, 100
    // One block higher at (2, 2), twenty higher at (5, 2); one lower at (2, 5).
    map_set_block(m, 2, 2, 29, 0x646464);
    for (int z = 10; z < 30; ++z) map_set_block(m, 5, 2, z, 0x646464);
    map_remove_block(m, 2, 5, 30);
    PreviewImage image = render_preview(m, NO_BOXES);
    ASSERT_EQ(image.width, 8u);
    ASSERT_EQ(image.height, 8u);
    EXPECT_EQ(image.at(2, 2), rgb(0x6C6C6C));  // 100 * 1.08
    EXPECT_EQ(image.at(3, 3), rgb(0x5C5C5C));  // behind it: 100 * 0.92
    EXPECT_EQ(image.at(5, 2), rgb(0x919191));  // 100 * 1.45, no brighter for a cliff
    EXPECT_EQ(image.at(6, 3), rgb(0x373737));  // 100 * 0.55, no darker
    EXPECT_EQ(image.at(2, 5), rgb(0x5C5C5C));  // a hole lies lower than its neighbour
    EXPECT_EQ(image.at(0, 0), rgb(0x646464));  // the edge has no neighbour: flat
    EXPECT_EQ(image.at(7, 7), rgb(0x646464));
}

TEST(Preview, BrightColoursSaturateAndEmptyColumnsAreBlack) {
    Map m = flat(0xFFF000);
    map_set_block(m, 4, 4, 25, 0xFFF000);
    for (int z = 0; z < 40; ++z) map_remove_block(m, 1, 6, z);
    PreviewImage image = render_preview(m, NO_BOXES);
    EXPECT_EQ(image.at(4, 4), rgb(0xFFFF00));
    EXPECT_EQ(image.at(1, 6), PREVIEW_EMPTY_COLOR);
    // Beside the empty column the ground is drawn as if flat.
    EXPECT_EQ(image.at(2, 7), rgb(0xFFF000));
}

TEST(Preview, BoxesAreClippedToTheMapInEitherCornerOrder) {
    const uint32_t ground = 0x102030;
    Map m = flat(ground, 12);
    // Team 0's box runs off the left and top edges: what lies in the map is
    // outlined, the map's edge included. Team 1's is given from its far
    // corner, runs off the right edge and overlaps team 0's at column 5.
    PreviewImage image = render_preview(m, {PreviewBox{-4, -4, 5, 5}, PreviewBox{30, 9, 5, 3}});
    for (int x = 0; x < 12; ++x)
        for (int y = 0; y < 12; ++y) {
            const bool in0 = x <= 5 && y <= 5, in1 = x >= 5 && y >= 3 && y <= 9;
            const bool edge0 = in0 && (x <= 1 || x >= 4 || y <= 1 || y >= 4);
            const bool edge1 = in1 && (x <= 6 || x >= 10 || y <= 4 || y >= 8);
            PreviewRgb want = edge1 ? PREVIEW_BOX_COLOR[1] : edge0 ? PREVIEW_BOX_COLOR[0] : rgb(ground);
            EXPECT_EQ(image.at(uint32_t(x), uint32_t(y)), want) << x << "," << y;
        }
}

// The picture drawn from the map's stream, off the loop, must be the one the
// map itself gives: on generated terrain, and after changes that the stream
// takes in column by column (a hole to the bottom, a tower, a recoloured top).
TEST(Preview, TheStreamDrawsTheSamePictureAsTheMap) {
    Map m;
    generate_terrain(m, 7, 64, 48, 64);
    const std::array<PreviewBox, 2> boxes{PreviewBox{2, 2, 10, 12}, PreviewBox{50, 30, 60, 40}};
    VxlStream stream;
    stream.update(m);
    PreviewImage drawn = render_preview(*stream.snapshot(), boxes);
    EXPECT_EQ(drawn.width, 64u);
    EXPECT_EQ(drawn.height, 48u);
    EXPECT_EQ(drawn.rgb, render_preview(m, boxes).rgb);

    for (int z = 0; z < m.size_z; ++z) map_remove_block(m, 20, 20, z);
    for (int z = 5; z < 40; ++z) map_set_block(m, 30, 10, z, 0x8040C0);
    map_set_block(m, 40, 40, map_top_z(m, 40, 40), 0x00FF00);
    ASSERT_TRUE(stream.follows(m));
    stream.update(m);
    drawn = render_preview(*stream.snapshot(), boxes);
    EXPECT_EQ(drawn.at(20, 20), PREVIEW_EMPTY_COLOR);
    EXPECT_EQ(drawn.rgb, render_preview(m, boxes).rgb);
}

TEST(Preview, NothingToDrawWithoutAMap) {
    Map m;
    PreviewImage image = render_preview(m, NO_BOXES);
    EXPECT_EQ(image.width, 0u);
    EXPECT_TRUE(image.rgb.empty());
    EXPECT_TRUE(render_preview(StreamSnapshot{}, NO_BOXES).rgb.empty());
}

}  // namespace
