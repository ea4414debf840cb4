// The block effects as the load tool applies them from what the server
// relays leave a map exactly as the server's own handlers left it.
#include <gtest/gtest.h>

#include <string>

#include "fixture.h"
#include "game/weapon_table.h"
#include "physics/grenades.h"
#include "protocol/packets.h"
#include "world/block_effects.h"
#include "world/building.h"
#include "world/floating.h"
#include "world/map.h"

namespace {

constexpr int FLOOR = 10;
constexpr uint64_t QUIET_NS = 2'000'000'000ull;  // past every block timer

void column(Map& m, int x, int y, int z_top, int z_bottom, uint32_t color) {
    for (int z = z_top; z <= z_bottom; ++z) map_set_block(m, x, y, z, color);
}

// A 16 x 16 x 16 world of flat ground with a few hand-made structures: a
// tower with an arm and a block hanging from it, a short stack, a pillar
// under the grenades and one full column up to the top layer.
class RelayedEffects : public ::testing::Test {
  protected:
    void SetUp() override {
        t.make_flat_map(16, 16, 16, FLOOR);
        Map& m = t.server.match.map;
        column(m, 4, 4, 5, 9, 0xaa0000);
        for (int x = 5; x <= 7; ++x) map_set_block(m, x, 4, 5, 0xaa0000);
        map_set_block(m, 7, 4, 6, 0xaa0000);
        column(m, 12, 4, 8, 9, 0x00aa00);
        column(m, 8, 8, 6, 9, 0x0000aa);
        column(m, 3, 12, 0, 9, 0x555555);
        Player& p = t.add_player({.id = 0, .team = 0, .position = {8, 8, 7}});
        p.color = rgb_to_color(0x123456);
        t.add_player({.id = 1, .team = 1, .position = {1, 1, 7}});
        copy = m;
    }

    Player& builder() { return t.player(0); }
    const Map& server_map() { return t.server.match.map; }
    void prepare(uint32_t tool, Vector3f at) {
        t.clock->advance_ns(QUIET_NS);
        t.clear_sent();
        builder().tool = tool;
        builder().position = at;
    }
    // Applies what the onlooker was sent to the copy; false when nothing was.
    bool apply_relayed() {
        const uint32_t color = color_to_rgb(builder().color);
        size_t n = 0;
        for (const auto& a : t.received<pkt::BlockAction>(1)) {
            apply_block_action(copy, scratch, a.action, a.cell, color);
            ++n;
        }
        for (const auto& l : t.received<pkt::BlockLine>(1)) {
            apply_block_line(copy, l.start, l.end, color);
            ++n;
        }
        return n != 0;
    }
    static int64_t solid_count(const Map& m) {
        int64_t n = 0;
        for (uint32_t b : m.blocks) n += (b & BLOCK_SOLID_BIT) != 0;
        return n;
    }
    // The first cell where the copy differs from the server's map, or "".
    std::string difference() {
        const Map& m = server_map();
        for (int x = 0; x < m.size_x; ++x)
            for (int y = 0; y < m.size_y; ++y)
                for (int z = 0; z < m.size_z; ++z)
                    if (copy.column(x, y)[z] != m.column(x, y)[z])
                        return std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(z);
        return "";
    }

    TestServer t;
    Map copy;
    FloatingScratch scratch;
};

TEST_F(RelayedEffects, EveryKindOfChangeLeavesTheSameMap) {
    struct Step {
        const char* name;
        uint32_t tool;
        Vector3f at;  // where the builder stands
        uint8_t action;
        Vector3i cell;
        int64_t solid_change;  // of the server's map
    } steps[] = {
        {"a placed block", TOOL_BLOCK, {10, 10, 7}, ACTION_BUILD, {10, 10, 9}, 1},
        // The tower's foot: the tower, its arm and the hanging block fall.
        {"a spade hit", TOOL_SPADE, {4, 6, 8}, ACTION_DESTROY, {4, 4, 9}, -9},
        // Three cells under the stack: the stack falls too.
        {"a spade dig", TOOL_SPADE, {12, 6, 9}, ACTION_SPADE_DIG, {12, 4, 11}, -5},
        {"a gun shot", TOOL_WEAPON, {1, 1, 7}, ACTION_DESTROY, {14, 14, 10}, -1},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        prepare(s.tool, s.at);
        const int64_t before = solid_count(server_map());
        t.deliver(handle_block_action, builder(), pkt::BlockAction{.player_id = 0, .action = s.action, .cell = s.cell});
        EXPECT_EQ(solid_count(server_map()) - before, s.solid_change);
        ASSERT_TRUE(apply_relayed());
        EXPECT_EQ(difference(), "");
    }

    prepare(TOOL_BLOCK, {6, 11, 8});
    builder().line_start = {4, 13, 8};
    const int64_t before = solid_count(server_map());
    t.deliver(handle_block_line, builder(), pkt::BlockLine{.player_id = 0, .start = {2, 13, 9}, .end = {6, 14, 9}});
    EXPECT_EQ(solid_count(server_map()) - before, 6);
    ASSERT_TRUE(apply_relayed());
    EXPECT_EQ(difference(), "");
}

// A relayed blast gives only its cell; the hole made for the cell's centre
// is the one the server made for the blast anywhere in that cell.
TEST_F(RelayedEffects, GrenadeHolesAreTheSameFromTheRelayedCell) {
    struct Case {
        const char* name;
        Vector3f at;
        bool hole;
    } cases[] = {
        // Takes the pillar's foot; the pillar above falls by the ring check.
        {"under the pillar", {8.3f, 8.7f, 10.6f}, true},
        {"low in its cell", {10.9f, 5.1f, 11.99f}, true},
        {"on a whole layer", {6.2f, 12.4f, 10.0f}, true},
        // Only layer 0 lies inside the map: the full column loses its top.
        {"above the map", {3.5f, 12.5f, -0.4f}, true},
        {"at the map's side", {0.5f, 8.5f, 10.5f}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        t.clear_sent();
        const int64_t before = solid_count(server_map());
        explode_grenade(t.server, builder(), c.at);
        EXPECT_EQ(solid_count(server_map()) < before, c.hole);
        ASSERT_TRUE(apply_relayed());
        EXPECT_EQ(difference(), "");
    }
    EXPECT_FALSE(map_is_solid(server_map(), 8, 8, 6));  // the pillar fell
    EXPECT_FALSE(map_is_solid(server_map(), 3, 12, 0));
    EXPECT_TRUE(map_is_solid(server_map(), 3, 12, 1));
}

TEST(BlockEffects, NothingBelowTheLowestDestructibleLayerOrOffTheMap) {
    TestServer t;
    t.make_flat_map(8, 8, 64, 60);
    Map& m = t.server.match.map;
    FloatingScratch s;
    const Map before = m;
    destroy_cell(m, s, {3, 3, LOWEST_DESTRUCTIBLE_Z + 1});
    destroy_cell(m, s, {-1, 3, 60});
    destroy_cell(m, s, {3, 8, 60});
    place_cell(m, {8, 3, 59}, 0xffffff);
    place_cell(m, {3, 3, 64}, 0xffffff);
    EXPECT_TRUE(m.blocks == before.blocks);

    // The dig at the lowest destructible layer takes only the cells above the line.
    spade_dig_cells(m, s, {3, 3, LOWEST_DESTRUCTIBLE_Z});
    EXPECT_FALSE(map_is_solid(m, 3, 3, 60));
    EXPECT_FALSE(map_is_solid(m, 3, 3, 61));
    EXPECT_TRUE(map_is_solid(m, 3, 3, 62));

    // No map yet: a relayed change is dropped.
    Map none;
    apply_block_action(none, s, ACTION_BUILD, {0, 0, 0}, 0);
    EXPECT_EQ(apply_block_line(none, {0, 0, 0}, {1, 0, 0}, 0), 0u);
    EXPECT_FALSE(none.loaded());
    // A line with an end off the map is dropped whole.
    EXPECT_EQ(apply_block_line(m, {2, 2, 10}, {2, 9, 10}, 0), 0u);
    EXPECT_FALSE(map_is_solid(m, 2, 2, 10));
}

}  // namespace
