/*
 * Checks the server's block rules by handing packets straight to handle_block_action and
 * handle_block_line in a small world, then reading what they left behind: the map's cells and
 * version, the player's stock and timers, the packets recorded for each player and the log. The
 * clock stands still until a test advances it, so limits can be tried to the nanosecond, and an
 * action soon after another may be refused unless the test advances the clock or resets the
 * timers. z grows downwards, so FLOOR - 1 is the layer of air resting on the ground. The last
 * tests call raise_objects and settle_objects directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "game/weapon_table.h"
#include "protocol/packets.h"
#include "world/building.h"
#include "world/map.h"

namespace {

// Nanoseconds in a millisecond: the clock and the player's timers count in nanoseconds. The 64-bit
// type keeps sums such as now - 500 * MS + 1 in the same unsigned arithmetic as the timers.
constexpr uint64_t MS = 1'000'000ull;
constexpr int FLOOR = 10;  // the ground of the test world starts at this layer

// The sender defaults to 0, the id of the fixture's builder, so a packet agrees with the player it
// comes from unless a test asks for a mismatch.
pkt::BlockAction action(uint8_t type, int32_t x, int32_t y, int32_t z, uint8_t sender = 0) {
    return pkt::BlockAction{.player_id = sender, .action = type, .cell = {x, y, z}};
}

// A builder (id 0) on a 32 x 32 x 16 world of flat ground, an onlooker (id 1).
class Building : public ::testing::Test {
  protected:
    // Leaves the builder ready to place a block at once: the block tool is in hand, the stock is
    // full at 50, and the ground cell's upper neighbour (8, 8, 9) is two cells away, well within
    // reach.
    void SetUp() override {
        t.make_flat_map(32, 32, 16, FLOOR);
        Player& p = t.add_player({.id = 0, .team = 0, .position = {8, 8, 7}});
        p.tool = TOOL_BLOCK;
        p.color = rgb_to_color(0x123456);
        t.add_player({.id = 1, .team = 1, .position = {20, 20, 7}});
        // An object's z is the layer it rests on, so these stand on the ground. They are kept away
        // from the cells the building tests change: each block action ends by settling the
        // objects, and one without support would move and send packets of its own.
        t.server.match.base_position = {Vector3f{1, 1, float(FLOOR)}, Vector3f{30, 30, float(FLOOR)}};
        t.server.match.intel_position = {Vector3f{2, 28, float(FLOOR)}, Vector3f{28, 2, float(FLOOR)}};
    }
    Player& builder() { return t.player(0); }
    Map& map() { return t.server.match.map; }
    // The packet arrives as the builder's whatever id it carries; the handler compares the two ids
    // itself.
    void send(const pkt::BlockAction& a) { t.deliver(handle_block_action, builder(), a); }
    void send_line(Vector3i from, Vector3i to) {
        t.deliver(handle_block_line, builder(), pkt::BlockLine{.player_id = 0, .start = from, .end = to});
    }
    bool solid(int x, int y, int z) { return map_is_solid(map(), x, y, z); }
    TestServer t;
};

TEST_F(Building, PlacedBlockTakesTheColourAndOneFromTheStockAndIsRelayed) {
    const uint64_t version = map().version;
    send(action(ACTION_BUILD, 8, 8, FLOOR - 1));
    ASSERT_TRUE(solid(8, 8, FLOOR - 1));
    EXPECT_EQ(map_get_color(map(), 8, 8, FLOOR - 1), 0x123456u);
    EXPECT_GT(map().version, version);  // a client joining now downloads the block
    EXPECT_EQ(builder().blocks, 49);
    EXPECT_EQ(builder().last_build_ns, t.clock->now_ns());
    // The change goes back to the builder as well as to the onlooker, each getting it exactly
    // once.
    for (uint8_t id : {0, 1}) {
        auto relayed = t.received<pkt::BlockAction>(id);
        ASSERT_EQ(relayed.size(), 1u) << int(id);
        EXPECT_EQ(relayed[0].player_id, 0);
        EXPECT_EQ(relayed[0].action, ACTION_BUILD);
        EXPECT_EQ(relayed[0].cell, (Vector3i{8, 8, FLOOR - 1}));
    }
}

TEST(BlockBuild, OneSolidFaceNeighbourIsSupportEnough) {
    // A cell in mid-air at (8, 8, 5), propped by a single block on one face.
    struct Case {
        const char* name;
        Vector3i prop;
    } cases[] = {{"above", {8, 8, 4}}, {"y - 1", {8, 7, 5}}, {"y + 1", {8, 9, 5}},
                 {"x - 1", {7, 8, 5}}, {"x + 1", {9, 8, 5}}, {"below", {8, 8, 6}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server for each case, so that a prop left by one case cannot hold up the block
        // of the next.
        TestServer t;
        t.make_flat_map(32, 32, 16, FLOOR);
        Player& p = t.add_player({.id = 0, .position = {8, 8, 7}});
        p.tool = TOOL_BLOCK;
        // Written straight into the map, because a lone block in mid-air is just what the handler
        // would refuse to build.
        map_set_block(t.server.match.map, c.prop.x, c.prop.y, c.prop.z, 0xffffff);
        t.deliver(handle_block_action, p, action(ACTION_BUILD, 8, 8, 5));
        EXPECT_TRUE(map_is_solid(t.server.match.map, 8, 8, 5));
        EXPECT_EQ(p.blocks, 49);
    }
}

TEST_F(Building, BuildWithoutSupportIsRefused) {
    // The cell has air on its six faces, as the ground starts five layers further down. The
    // refusal takes nothing from the stock.
    send(action(ACTION_BUILD, 8, 8, 5));
    EXPECT_FALSE(solid(8, 8, 5));
    EXPECT_EQ(builder().blocks, 50);
    EXPECT_TRUE(t.received<pkt::BlockAction>(1).empty());
    // Only the cell below, the ground: accepted (once the build timer, which
    // the refused build restarted, has run out).
    t.clock->advance_ns(495 * MS);
    send(action(ACTION_BUILD, 8, 8, FLOOR - 1));
    EXPECT_TRUE(solid(8, 8, FLOOR - 1));
}

TEST(BlockReach, UnderFiveCellsExceptForTheGun) {
    struct Case {
        const char* name;
        uint32_t tool;
        uint8_t type;
        float distance;
        bool done;
    } cases[] = {
        {"build at 4.99", TOOL_BLOCK, ACTION_BUILD, 4.99f, true},
        {"build at 5.0", TOOL_BLOCK, ACTION_BUILD, 5.0f, false},
        {"spade at 4.99", TOOL_SPADE, ACTION_DESTROY, 4.99f, true},
        {"spade at 5.0", TOOL_SPADE, ACTION_DESTROY, 5.0f, false},
        {"gun at 20", TOOL_WEAPON, ACTION_DESTROY, 20.0f, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer t;
        t.make_flat_map(32, 32, 16, FLOOR);
        // The distance is measured to the cell's coordinates as numbers.
        const int z = c.type == ACTION_BUILD ? FLOOR - 1 : FLOOR;
        // The player shares y and z with the target, so the distance is the difference in x alone.
        // 4 + 5.0 puts the player at 9, exactly five cells away, which is already too far; 4.99 is
        // still accepted.
        Player& p = t.add_player({.id = 0, .position = {4.0f + c.distance, 8, float(z)}});
        p.tool = c.tool;
        t.deliver(handle_block_action, p, action(c.type, 4, 8, z));
        // One check serves both kinds of action: a build that went through leaves the cell solid,
        // a destroy that went through leaves it empty, and a refusal leaves the opposite.
        EXPECT_EQ(map_is_solid(t.server.match.map, 4, 8, z), c.type == ACTION_BUILD ? c.done : !c.done);
    }
}

TEST_F(Building, CellsOutsideTheMapAreRefused) {
    // The gun reaches past the five cells that limit the other tools. With a spade most of these
    // cells would be refused for their distance and the bounds check would go untested.
    builder().tool = TOOL_WEAPON;
    for (Vector3i c : {Vector3i{32, 5, FLOOR}, Vector3i{5, 32, FLOOR}, Vector3i{5, 5, 16}, Vector3i{-1, 5, FLOOR}}) {
        // The version is compared because the target has no cell to look at. It also catches a bad
        // index that lands on some other cell: x = 32 is the first column past the edge, and -1
        // the last one before it.
        const uint64_t version = map().version;
        send(action(ACTION_DESTROY, c.x, c.y, c.z));
        EXPECT_EQ(map().version, version);
    }
    EXPECT_TRUE(t.received<pkt::BlockAction>(1).empty());
}

TEST_F(Building, ToolAndActionMustMatch) {
    struct Case {
        uint32_t tool;
        uint8_t type;
        bool allowed;
    } cases[] = {
        {TOOL_SPADE, ACTION_DESTROY, true},     {TOOL_SPADE, ACTION_SPADE_DIG, true},
        {TOOL_SPADE, ACTION_BUILD, false},      {TOOL_BLOCK, ACTION_BUILD, true},
        {TOOL_BLOCK, ACTION_DESTROY, false},    {TOOL_WEAPON, ACTION_DESTROY, true},
        {TOOL_WEAPON, ACTION_SPADE_DIG, false}, {TOOL_GRENADE, ACTION_DESTROY, false},
        {TOOL_SPADE, ACTION_GRENADE, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.tool) + "/" + std::to_string(c.type));
        builder().tool = c.tool;
        // Empties the log, so that a warning found below belongs to this case and not to an
        // earlier one.
        t.take_log();
        send(action(c.type, 200, 200, 200));  // outside the map: nothing happens either way
        const std::string warning =
            "WARNING: Player Player0 (#0) may be using BlockExploit with Item: " + std::to_string(c.tool) +
            " and Action: " + std::to_string(c.type);
        // The warning must appear for a forbidden pair and must be absent for an allowed one, so a
        // check that warned about everything would fail too.
        EXPECT_EQ(t.take_log().find(warning) != std::string::npos, !c.allowed);
    }
}

TEST_F(Building, SprintersSwitchedOffBuildersAndForeignIdsAreHandled) {
    // One switch at a time is set against the builder and then put back, so each refusal has a
    // single cause.
    builder().sprint = 1;
    send(action(ACTION_BUILD, 8, 8, FLOOR - 1));
    EXPECT_FALSE(solid(8, 8, FLOOR - 1));
    builder().sprint = 0;
    builder().can_build = 0;
    send(action(ACTION_BUILD, 8, 8, FLOOR - 1));
    EXPECT_FALSE(solid(8, 8, FLOOR - 1));
    builder().can_build = 1;
    t.server.match.global_build_allowed = 0;
    send(action(ACTION_BUILD, 8, 8, FLOOR - 1));
    EXPECT_FALSE(solid(8, 8, FLOOR - 1));
    t.server.match.global_build_allowed = 1;

    // Another id in the packet is reported; the sender's own record acts.
    t.take_log();
    // The clock has not moved since the three refusals above. That this build goes through shows
    // that they left the build timer alone, unlike a refusal for lack of support, which restarts
    // it and would block a build for 495 ms.
    send(action(ACTION_BUILD, 8, 8, FLOOR - 1, 7));
    EXPECT_NE(t.take_log().find("WARNING: Assigned ID: 0 doesnt match sent ID: 7 in block action packet"),
              std::string::npos);
    EXPECT_TRUE(solid(8, 8, FLOOR - 1));
    EXPECT_EQ(t.received<pkt::BlockAction>(1).at(0).player_id, 0);
}

// A mend: a spectator's block reports changed the world like anyone's.
TEST_F(Building, SpectatorsChangeNothing) {
    // Apart from the team, each action below is one that a player could carry out, so the team
    // alone can be what stops it.
    builder().team = TEAM_SPECTATOR;
    const uint64_t version = map().version;
    t.take_log();
    send(action(ACTION_BUILD, 8, 8, FLOOR - 1));
    builder().tool = TOOL_SPADE;
    // Two seconds are more than the longest limit between actions, 995 ms after a dig, so no
    // timing rule can be the reason for the refusal.
    t.clock->advance_ns(2000 * MS);
    send(action(ACTION_DESTROY, 8, 8, FLOOR));
    t.clock->advance_ns(2000 * MS);
    send(action(ACTION_SPADE_DIG, 9, 9, FLOOR));
    builder().tool = TOOL_BLOCK;
    // Matches the start of the line to come. The far end (12, 10, 9) is about 4.9 cells from the
    // builder at (8, 8, 7), just inside the reach, so the line has no other ground for refusal.
    builder().line_start = {10, 10, 9};
    t.clock->advance_ns(2000 * MS);
    send_line({10, 10, 9}, {12, 10, 9});
    EXPECT_EQ(map().version, version);
    EXPECT_FALSE(solid(8, 8, FLOOR - 1));
    EXPECT_TRUE(solid(8, 8, FLOOR));
    EXPECT_TRUE(solid(9, 9, FLOOR));
    EXPECT_EQ(builder().blocks, 50);
    // Silence is part of the rule: no player gets a packet, and the log stays empty even though
    // the tools and actions changed.
    EXPECT_TRUE(t.capture->sent.empty());
    EXPECT_EQ(t.take_log(), "");
}

// The timing rules at their boundaries. Times are how long before the action
// each of the player's four timers was set; 0 means never.
TEST(BlockTiming, EveryRuleAtItsBoundary) {
    struct Ago {
        uint64_t gun_dig = 0, spade_hit = 0, build = 0, spade_dig = 0;
    };
    // The values are indices into the before and after arrays further down, which list the timers
    // in this same order. NONE takes slot 0, so it matches no timer there. A new timer has to be
    // added in both places.
    enum Field { NONE, GUN_DIG, SPADE_HIT, BUILD, SPADE_DIG };
    struct Case {
        const char* name;
        uint32_t tool, weapon;
        uint8_t type;
        Ago ago;
        bool done;
        const char* notice;  // nullptr: none
        Field set_to_now;    // the timer the action leaves at now
    };
    // The three notices tell which rule refused. SPEED goes with the spade and block timers among
    // themselves, SWITCH with a change between the gun and the hand tools in either direction, and
    // RAPID with the gun's own rate.
    const char* SPEED = "probably has speed destroy hack";
    const char* SWITCH = "tried to switch tools and destroy blocks faster then allowed";
    const char* RAPID = "probably has rapid shooting hack";
    // The limit belongs to the action being made, not to the earlier one: a build 400 ms after a
    // spade hit is refused, although a spade hit itself needs just 195 ms. An action too soon
    // after its own kind leaves its timer alone, while one refused because of another hand tool
    // still restarts it. So a spade hit 300 ms after a hit but 100 ms after a build fails and yet
    // sets the hit timer to now. A weapon with an unknown number has no rate of its own but still
    // waits 200 ms after a hand tool.
    const Case cases[] = {
        {"spade hit 195 ms after a spade hit",
         TOOL_SPADE,
         0,
         ACTION_DESTROY,
         {.spade_hit = 195 * MS},
         true,
         nullptr,
         SPADE_HIT},
        {"spade hit 194.999999 ms after a spade hit",
         TOOL_SPADE,
         0,
         ACTION_DESTROY,
         {.spade_hit = 195 * MS - 1},
         false,
         SPEED,
         NONE},
        {"spade hit 194 ms after a spade hit",
         TOOL_SPADE,
         0,
         ACTION_DESTROY,
         {.spade_hit = 194 * MS},
         false,
         SPEED,
         NONE},
        {"spade hit 300 ms after a spade hit, 100 ms after a build",
         TOOL_SPADE,
         0,
         ACTION_DESTROY,
         {.spade_hit = 300 * MS, .build = 100 * MS},
         false,
         SPEED,
         SPADE_HIT},
        {"spade hit 300 ms after a spade hit, 195 ms after a build",
         TOOL_SPADE,
         0,
         ACTION_DESTROY,
         {.spade_hit = 300 * MS, .build = 195 * MS},
         true,
         nullptr,
         SPADE_HIT},
        {"spade hit 194.999999 ms after a dig",
         TOOL_SPADE,
         0,
         ACTION_DESTROY,
         {.spade_dig = 195 * MS - 1},
         false,
         SPEED,
         SPADE_HIT},
        {"spade hit 494.999999 ms after a rifle took a block",
         TOOL_SPADE,
         WEAPON_RIFLE,
         ACTION_DESTROY,
         {.gun_dig = 495 * MS - 1},
         false,
         SWITCH,
         NONE},
        {"spade hit 495 ms after a rifle took a block",
         TOOL_SPADE,
         WEAPON_RIFLE,
         ACTION_DESTROY,
         {.gun_dig = 495 * MS},
         true,
         nullptr,
         SPADE_HIT},
        {"spade hit 94.999999 ms after a submachine gun took a block",
         TOOL_SPADE,
         WEAPON_SMG,
         ACTION_DESTROY,
         {.gun_dig = 95 * MS - 1},
         false,
         SWITCH,
         NONE},
        {"spade hit right after an unknown weapon took a block",
         TOOL_SPADE,
         7,
         ACTION_DESTROY,
         {.gun_dig = 1},
         true,
         nullptr,
         SPADE_HIT},
        {"build 400 ms after a spade hit", TOOL_BLOCK, 0, ACTION_BUILD, {.spade_hit = 400 * MS}, false, SPEED, BUILD},
        {"build 495 ms after a spade hit", TOOL_BLOCK, 0, ACTION_BUILD, {.spade_hit = 495 * MS}, true, nullptr, BUILD},
        {"build 494.999999 ms after a build", TOOL_BLOCK, 0, ACTION_BUILD, {.build = 495 * MS - 1}, false, SPEED, NONE},
        {"build 495 ms after a build", TOOL_BLOCK, 0, ACTION_BUILD, {.build = 495 * MS}, true, nullptr, BUILD},
        {"build 494.999999 ms after a dig",
         TOOL_BLOCK,
         0,
         ACTION_BUILD,
         {.spade_dig = 495 * MS - 1},
         false,
         SPEED,
         BUILD},
        {"dig 995 ms after a dig", TOOL_SPADE, 0, ACTION_SPADE_DIG, {.spade_dig = 995 * MS}, true, nullptr, SPADE_DIG},
        {"dig 994.999999 ms after a dig",
         TOOL_SPADE,
         0,
         ACTION_SPADE_DIG,
         {.spade_dig = 995 * MS - 1},
         false,
         SPEED,
         NONE},
        {"dig 900 ms after a spade hit",
         TOOL_SPADE,
         0,
         ACTION_SPADE_DIG,
         {.spade_hit = 900 * MS},
         false,
         SPEED,
         SPADE_DIG},
        {"rifle 495 ms after its last block",
         TOOL_WEAPON,
         WEAPON_RIFLE,
         ACTION_DESTROY,
         {.gun_dig = 495 * MS},
         true,
         nullptr,
         GUN_DIG},
        {"rifle 494.999999 ms after its last block",
         TOOL_WEAPON,
         WEAPON_RIFLE,
         ACTION_DESTROY,
         {.gun_dig = 495 * MS - 1},
         false,
         RAPID,
         NONE},
        {"submachine gun 95 ms after its last block",
         TOOL_WEAPON,
         WEAPON_SMG,
         ACTION_DESTROY,
         {.gun_dig = 95 * MS},
         true,
         nullptr,
         GUN_DIG},
        {"shotgun 994.999999 ms after its last block",
         TOOL_WEAPON,
         WEAPON_SHOTGUN,
         ACTION_DESTROY,
         {.gun_dig = 995 * MS - 1},
         false,
         RAPID,
         NONE},
        {"rifle 200 ms after a spade hit",
         TOOL_WEAPON,
         WEAPON_RIFLE,
         ACTION_DESTROY,
         {.spade_hit = 200 * MS},
         true,
         nullptr,
         GUN_DIG},
        {"rifle 199.999999 ms after a spade hit",
         TOOL_WEAPON,
         WEAPON_RIFLE,
         ACTION_DESTROY,
         {.spade_hit = 200 * MS - 1},
         false,
         SWITCH,
         GUN_DIG},
        {"rifle 199.999999 ms after a build",
         TOOL_WEAPON,
         WEAPON_RIFLE,
         ACTION_DESTROY,
         {.build = 200 * MS - 1},
         false,
         SWITCH,
         GUN_DIG},
        {"unknown weapon 199.999999 ms after a dig",
         TOOL_WEAPON,
         7,
         ACTION_DESTROY,
         {.spade_dig = 200 * MS - 1},
         false,
         SWITCH,
         NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer t;
        t.make_flat_map(32, 32, 16, FLOOR);
        Player& p = t.add_player({.id = 0, .position = {8, 8, 7}});
        p.tool = c.tool;
        p.weapon = c.weapon;
        // Taken before the packet is delivered and still valid after it, as the clock stands
        // still. It has to be later than the longest wait in the table, 995 ms, or the subtraction
        // in at would wrap round.
        const uint64_t now = t.clock->now_ns();
        auto at = [&](uint64_t ago) { return ago ? now - ago : 0; };
        p.last_gun_dig_ns = at(c.ago.gun_dig);
        p.last_spade_hit_ns = at(c.ago.spade_hit);
        p.last_build_ns = at(c.ago.build);
        p.last_spade_dig_ns = at(c.ago.spade_dig);
        // Slot 0 is a filler for NONE; the rest follow the order of Field.
        const uint64_t before[5] = {0, p.last_gun_dig_ns, p.last_spade_hit_ns, p.last_build_ns, p.last_spade_dig_ns};

        const int z = c.type == ACTION_BUILD ? FLOOR - 1 : FLOOR;
        t.deliver(handle_block_action, p, action(c.type, 8, 8, z));
        const Map& m = t.server.match.map;
        EXPECT_EQ(map_is_solid(m, 8, 8, z), c.type == ACTION_BUILD ? c.done : !c.done);
        // The acting player's own copy tells whether the action was relayed: one packet if it was
        // done and none if it was refused.
        EXPECT_EQ(t.received<pkt::BlockAction>(0).size(), c.done ? 1u : 0u);

        const std::string log = t.take_log();
        // A row without a notice demands that no log line name the player at all, so a warning of
        // some other kind fails it as well.
        if (c.notice)
            EXPECT_NE(log.find(std::string("Player Player0 (#0) ") + c.notice), std::string::npos) << log;
        else
            EXPECT_EQ(log.find("Player0"), std::string::npos) << log;

        const uint64_t after[5] = {0, p.last_gun_dig_ns, p.last_spade_hit_ns, p.last_build_ns, p.last_spade_dig_ns};
        // Each of the four timers is compared, not just the one expected to move, so an action
        // that also touches a timer it should leave alone is caught.
        for (int f = GUN_DIG; f <= SPADE_DIG; ++f)
            EXPECT_EQ(after[f], f == c.set_to_now ? now : before[f]) << "timer " << f;
    }
}

TEST(BlockDestroy, TheTwoBottomLayersCannotBeDestroyed) {
    TestServer deep;
    // A world 64 layers high with four layers of ground, 60 to 63, so the layers that must stay
    // can be hit.
    deep.make_flat_map(16, 16, 64, 60);
    Player& p = deep.add_player({.id = 0, .position = {5, 5, 58}});
    p.tool = TOOL_WEAPON;
    p.weapon = 7;  // no rate limit between the shots
    for (int z : {61, 62, 63}) {
        deep.deliver(handle_block_action, p, action(ACTION_DESTROY, 5, 5, z));
        // The cell at 61 goes; those at 62 and 63 stay solid although the gun hits them.
        EXPECT_EQ(map_is_solid(deep.server.match.map, 5, 5, z), z >= 62) << z;
    }
    // A dig at 62 takes only 61 of its column.
    p.tool = TOOL_SPADE;
    // The dig covers 61, 62 and 63. Finding protected cells in its column does not refuse it: it
    // takes what it may and is still relayed as one dig. It follows the shots at the same instant,
    // which works because the unknown weapon imposes no wait on the spade.
    deep.deliver(handle_block_action, p, action(ACTION_SPADE_DIG, 6, 6, 62));
    EXPECT_FALSE(map_is_solid(deep.server.match.map, 6, 6, 61));
    EXPECT_TRUE(map_is_solid(deep.server.match.map, 6, 6, 62));
    EXPECT_TRUE(map_is_solid(deep.server.match.map, 6, 6, 63));
    EXPECT_EQ(deep.received<pkt::BlockAction>(0).back().action, ACTION_SPADE_DIG);
}

TEST_F(Building, SpadeHitGivesABlockBackUpToFifty) {
    builder().tool = TOOL_SPADE;
    struct Case {
        uint8_t before, after;
    } cases[] = {{50, 50}, {49, 50}, {0, 1}};
    int x = 6;
    for (const auto& c : cases) {
        builder().blocks = c.before;
        // Zero means never, so each hit passes the 195 ms rule without moving the clock.
        builder().last_spade_hit_ns = 0;
        send(action(ACTION_DESTROY, x, 8, FLOOR));
        // Checks the cell just hit and only then steps to the next column, so each case finds
        // untouched ground: x is 6, 7 and 8.
        EXPECT_FALSE(solid(x++, 8, FLOOR));
        EXPECT_EQ(builder().blocks, c.after);
    }
    // Neither a gun nor a dig gives anything back.
    builder().blocks = 10;
    builder().tool = TOOL_WEAPON;
    // A gun used within 200 ms of a spade hit is refused, and the last hit came at this very
    // instant.
    builder().last_spade_hit_ns = 0;
    send(action(ACTION_DESTROY, 9, 9, FLOOR));
    EXPECT_FALSE(solid(9, 9, FLOOR));
    builder().tool = TOOL_SPADE;
    // The same in the other direction: the shot just fired would hold back the spade, so its timer
    // is cleared as well.
    builder().last_gun_dig_ns = 0;
    send(action(ACTION_SPADE_DIG, 10, 9, FLOOR + 1));
    EXPECT_FALSE(solid(10, 9, FLOOR + 2));
    EXPECT_EQ(builder().blocks, 10);
}

TEST_F(Building, DigTakesThreeCellsOfItsColumn) {
    builder().tool = TOOL_SPADE;
    // The packet names the middle cell. A dig at 11 takes 10, 11 and 12 and leaves 13, and the
    // relay carries just that middle cell, from which the receiver has to work out the other two.
    send(action(ACTION_SPADE_DIG, 8, 8, FLOOR + 1));
    for (int z = FLOOR; z <= FLOOR + 2; ++z) EXPECT_FALSE(solid(8, 8, z)) << z;
    EXPECT_TRUE(solid(8, 8, FLOOR + 3));
    auto relayed = t.received<pkt::BlockAction>(1);
    ASSERT_EQ(relayed.size(), 1u);
    EXPECT_EQ(relayed[0].action, ACTION_SPADE_DIG);
    EXPECT_EQ(relayed[0].cell, (Vector3i{8, 8, FLOOR + 1}));
}

TEST(BlockDig, AtTheTopLayerTakesTwoCells) {
    // At z = 0 only z and z + 1 lie inside the map.
    TestServer tall;
    tall.make_flat_map(8, 8, 8, 0);
    Player& p = tall.add_player({.id = 0, .position = {3, 3, 0}});
    p.tool = TOOL_SPADE;
    // The column is solid from top to bottom. A dig at 0 covers -1, 0 and 1; the part outside the
    // map is skipped and does not make the dig fail, so 0 and 1 go and 2 stays.
    tall.deliver(handle_block_action, p, action(ACTION_SPADE_DIG, 3, 3, 0));
    const Map& m = tall.server.match.map;
    EXPECT_FALSE(map_is_solid(m, 3, 3, 0));
    EXPECT_FALSE(map_is_solid(m, 3, 3, 1));
    EXPECT_TRUE(map_is_solid(m, 3, 3, 2));
}

TEST_F(Building, DestroyDropsWhatItHeldUp) {
    // A two-block tower on the ground, and a block hanging under a beam held at one end.
    map_set_block(map(), 8, 8, FLOOR - 1, 0xff0000);
    map_set_block(map(), 8, 8, FLOOR - 2, 0xff0000);
    builder().tool = TOOL_SPADE;
    // Once this block is gone the one above it, at layer 8, has air on its six faces and no way
    // down to the ground, so the same action removes it too.
    send(action(ACTION_DESTROY, 8, 8, FLOOR - 1));
    EXPECT_FALSE(solid(8, 8, FLOOR - 1));
    EXPECT_FALSE(solid(8, 8, FLOOR - 2));  // fell with its support
    EXPECT_TRUE(solid(8, 8, FLOOR));       // the ground stays
    // No packet tells of the fall: every client applies the same rule.
    EXPECT_EQ(t.received<pkt::BlockAction>(1).size(), 1u);
}

TEST_F(Building, LineCellsAreSixConnectedFromStartToEnd) {
    std::array<Vector3i, MAX_LINE_CELLS> cells;
    // The count is 1 + |dx| + |dy| + |dz|, as each step changes one coordinate by one: here 1 + 3
    // + 1 = 5. The array is filled from the front and just that many entries belong to this line;
    // what lies behind them may be left from an earlier call.
    ASSERT_EQ(line_cells(map(), {10, 10, 10}, {13, 11, 10}, cells), 5u);
    const std::vector<Vector3i> expected = {{10, 10, 10}, {11, 10, 10}, {11, 11, 10}, {12, 11, 10}, {13, 11, 10}};
    EXPECT_EQ(std::vector<Vector3i>(cells.begin(), cells.begin() + 5), expected);

    // On a tie z steps first, and y before x.
    ASSERT_EQ(line_cells(map(), {5, 5, 5}, {6, 6, 6}, cells), 4u);
    // The start is entry 0, so the three steps of this diagonal are entries 1 to 3: z, then y,
    // then x.
    EXPECT_EQ(cells[1], (Vector3i{5, 5, 6}));
    EXPECT_EQ(cells[2], (Vector3i{5, 6, 6}));
    EXPECT_EQ(cells[3], (Vector3i{6, 6, 6}));
    // Backwards along one axis, and a single cell.
    ASSERT_EQ(line_cells(map(), {9, 3, 2}, {6, 3, 2}, cells), 4u);
    EXPECT_EQ(cells[3], (Vector3i{6, 3, 2}));
    EXPECT_EQ(line_cells(map(), {4, 4, 4}, {4, 4, 4}, cells), 1u);
}

TEST_F(Building, LinePlacesItsCellsTakesTheStockAndIsRelayedWithBothEnds) {
    // Standing on the far end puts the end of the line within reach. The start is measured from
    // line_start instead, so a line may begin further away than the player can reach now.
    builder().position = {13, 11, 9};
    builder().line_start = {10, 10, 9};
    send_line({10, 10, 9}, {13, 11, 9});
    for (Vector3i c :
         {Vector3i{10, 10, 9}, Vector3i{11, 10, 9}, Vector3i{11, 11, 9}, Vector3i{12, 11, 9}, Vector3i{13, 11, 9}}) {
        EXPECT_TRUE(solid(c.x, c.y, c.z));
        EXPECT_EQ(map_get_color(map(), c.x, c.y, c.z), 0x123456u);
    }
    // The line steps in x before it steps in y, so this corner is not among its five cells.
    EXPECT_FALSE(solid(10, 11, 9));
    EXPECT_EQ(builder().blocks, 45);
    for (uint8_t id : {0, 1}) {
        auto lines = t.received<pkt::BlockLine>(id);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].player_id, 0);
        EXPECT_EQ(lines[0].start, (Vector3i{10, 10, 9}));
        EXPECT_EQ(lines[0].end, (Vector3i{13, 11, 9}));
    }
}

TEST(BlockLine, LongLineIsCutAfterFiftyCells) {
    TestServer t;
    t.make_flat_map(64, 16, 16, FLOOR);
    // The player stands at the far end, 59 cells from where the line began, which the reach rules
    // allow because each end is checked against its own point.
    Player& p = t.add_player({.id = 0, .position = {59, 5, 9}});
    p.tool = TOOL_BLOCK;
    p.line_start = {0, 5, 9};
    t.deliver(handle_block_line, p, pkt::BlockLine{.player_id = 0, .start = {0, 5, 9}, .end = {59, 5, 9}});
    const Map& m = t.server.match.map;
    // The line asks for 60 cells and gets x = 0 to 49. The cut comes before the stock is compared:
    // 60 against a stock of 50 would have refused the line whole, while 50 against 50 passes and
    // leaves none.
    for (int x = 0; x < 60; ++x) EXPECT_EQ(map_is_solid(m, x, 5, 9), x < 50) << x;
    EXPECT_EQ(p.blocks, 0);
    // The clients cut it the same way, so the line goes out with its ends.
    auto lines = t.received<pkt::BlockLine>(0);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].end, (Vector3i{59, 5, 9}));
}

TEST_F(Building, LineLongerThanTheStockIsRefusedWhole) {
    builder().blocks = 4;
    builder().position = {13, 11, 9};
    builder().line_start = {10, 10, 9};
    const uint64_t version = map().version;
    // Five cells against a stock of four. The unchanged version shows that not even the first four
    // were placed.
    send_line({10, 10, 9}, {13, 11, 9});
    EXPECT_EQ(map().version, version);
    EXPECT_EQ(builder().blocks, 4);
    EXPECT_TRUE(t.received<pkt::BlockLine>(1).empty());

    // With exactly the stock it goes through and leaves none.
    builder().blocks = 5;
    // A line needs 500 ms since the last build, and a refused line can restart that timer, so the
    // second try waits the full time.
    t.clock->advance_ns(500 * MS);
    send_line({10, 10, 9}, {13, 11, 9});
    EXPECT_TRUE(solid(13, 11, 9));
    EXPECT_EQ(builder().blocks, 0);
}

TEST(BlockLine, ChecksToolStockSwitchTimingReachAndBounds) {
    struct Case {
        const char* name;
        // Each case starts from a line known to work, (10, 10, 9) to (13, 11, 9), and prepare or
        // the end points spoil one thing. The lambdas capture nothing, which lets them convert to
        // this plain function pointer. For the timing cases now - (now - 500 * MS + 1) is one
        // nanosecond short of the limit, which for a line is 500 ms and not the 495 ms of a single
        // block.
        void (*prepare)(Player&, Server&);
        Vector3i from, to;
    } cases[] = {
        {"spade in hand", [](Player& p, Server&) { p.tool = TOOL_SPADE; }, {10, 10, 9}, {13, 11, 9}},
        {"no stock", [](Player& p, Server&) { p.blocks = 0; }, {10, 10, 9}, {13, 11, 9}},
        {"building switched off",
         [](Player&, Server& s) { s.match.global_build_allowed = 0; },
         {10, 10, 9},
         {13, 11, 9}},
        {"sprinting", [](Player& p, Server&) { p.sprint = 1; }, {10, 10, 9}, {13, 11, 9}},
        {"499.999999 ms after a build",
         [](Player& p, Server& s) { p.last_build_ns = s.now_ns() - 500 * MS + 1; },
         {10, 10, 9},
         {13, 11, 9}},
        {"499.999999 ms after a dig",
         [](Player& p, Server& s) { p.last_spade_dig_ns = s.now_ns() - 500 * MS + 1; },
         {10, 10, 9},
         {13, 11, 9}},
        {"end out of reach", [](Player&, Server&) {}, {10, 10, 9}, {18, 11, 9}},
        {"start out of reach of where the line began",
         [](Player& p, Server&) {
             // Six cells from the start that the packet claims, so the two disagree by more than
             // the reach.
             p.line_start = {16, 10, 9};
         },
         {10, 10, 9},
         {13, 11, 9}},
        {"end outside the map",
         [](Player& p, Server&) {
             // Moved to the edge so that both reach checks pass: the end is one cell from the
             // player and the start is line_start itself. That leaves x = 32, one past the last
             // column, as the reason to refuse.
             p.position = {31, 11, 9};
             p.line_start = {29, 11, 9};
         },
         {29, 11, 9},
         {32, 11, 9}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer t;
        t.make_flat_map(32, 32, 16, FLOOR);
        Player& p = t.add_player({.id = 0, .position = {13, 11, 9}});
        p.tool = TOOL_BLOCK;
        p.line_start = {10, 10, 9};
        c.prepare(p, t.server);
        const uint64_t version = t.server.match.map.version;
        t.deliver(handle_block_line, p, pkt::BlockLine{.player_id = 0, .start = c.from, .end = c.to});
        EXPECT_EQ(t.server.match.map.version, version);
        // A refused line is not sent back to its sender either.
        EXPECT_TRUE(t.sent_to(0).empty());
    }
}

TEST_F(Building, LineRestartsTheBuildTimerEvenWhenTheSpadeTimersRefuseIt) {
    builder().position = {13, 11, 9};
    builder().line_start = {10, 10, 9};
    // The spade was used at this very instant, so the line is refused, yet the build timer must
    // read now. A player who keeps trying therefore keeps pushing back the moment when a line is
    // allowed.
    builder().last_spade_hit_ns = t.clock->now_ns();
    send_line({10, 10, 9}, {13, 11, 9});
    EXPECT_EQ(builder().last_build_ns, t.clock->now_ns());
    EXPECT_FALSE(solid(10, 10, 9));
}

TEST(BabelBuilding, PlatformCellsCanNeitherBeBuiltNorDug) {
    TestServer t;
    t.make_flat_map(320, 280, 8, 6);
    // This mode turns the protection on. It covers the layers around the platform at z = 1, empty
    // cells included: builds at 0 and 2 are refused although the platform would support them.
    t.server.match.game_mode = 2;
    Map& m = t.server.match.map;
    for (int x = 206; x <= 306; ++x)
        for (int y = 240; y <= 272; ++y) map_set_block(m, x, y, 1, 0x00ffff);
    Player& p = t.add_player({.id = 0, .position = {250, 250, 1}});
    p.color = rgb_to_color(0xabcdef);
    struct Case {
        const char* name;
        uint32_t tool;
        uint8_t type;
        Vector3i cell;
        bool done;
    } cases[] = {
        {"build on the platform cell (250, 250, 1)", TOOL_BLOCK, ACTION_BUILD, {250, 250, 1}, false},
        {"build on top of it", TOOL_BLOCK, ACTION_BUILD, {250, 250, 0}, false},
        {"build under it", TOOL_BLOCK, ACTION_BUILD, {250, 250, 2}, false},
        {"build below the protected layers", TOOL_BLOCK, ACTION_BUILD, {250, 250, 5}, true},
        {"dig at (250, 250, 3), touching z = 2", TOOL_SPADE, ACTION_SPADE_DIG, {250, 250, 3}, false},
        {"dig at (250, 250, 4)", TOOL_SPADE, ACTION_SPADE_DIG, {250, 250, 4}, true},
        {"spade on the platform", TOOL_SPADE, ACTION_DESTROY, {250, 250, 1}, false},
    };
    // The rows share one server, so their order matters: the dig at z = 4 takes 3, 4 and 5, and
    // what it finds there is the block that the build row placed at 5. A dig at 3 would take 2 as
    // well, which is protected, and is refused whole.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        p.tool = c.tool;
        // The rows run at one instant, so the timers are cleared to keep the waits between tools
        // out of the result.
        p.last_build_ns = p.last_spade_hit_ns = p.last_spade_dig_ns = 0;
        const uint64_t version = m.version;
        t.clear_sent();
        t.deliver(handle_block_action, p, action(c.type, c.cell.x, c.cell.y, c.cell.z));
        EXPECT_EQ(m.version != version, c.done);
        EXPECT_EQ(t.received<pkt::BlockAction>(0).size(), c.done ? 1u : 0u);
    }
    EXPECT_EQ(map_get_color(m, 250, 250, 1), 0x00ffffu);
    // In other modes the same cells are ordinary.
    t.server.match.game_mode = 0;
    p.tool = TOOL_BLOCK;
    p.last_build_ns = 0;
    // The cell is already solid, so a build there shows in its colour, which goes from the
    // platform's 0x00ffff to the player's 0xabcdef.
    t.deliver(handle_block_action, p, action(ACTION_BUILD, 250, 250, 1));
    EXPECT_EQ(map_get_color(m, 250, 250, 1), 0xabcdefu);
}

TEST(BlockRelay, PlayersStillLoadingTheMapGetTheChangeQueued) {
    TestServer t;
    t.make_flat_map(32, 32, 16, FLOOR);
    // One player in each state, with the state's number as its id, so the checks below can compare
    // ids with states. The actor is the ready one, number 7.
    for (uint32_t state = STATE_LEFT; state <= STATE_READY; ++state)
        t.add_player({.id = uint8_t(state), .state = state, .position = {8, 8, 7}});
    Player& actor = t.player(STATE_READY);
    actor.color = rgb_to_color(0x00ff80);

    // Called directly, past the rules for tools and reach, so it tests the relay alone. The line
    // after it goes through its handler, and both paths have to queue.
    broadcast_block_action(t.server, actor, ACTION_DESTROY, 3, 4, 5);
    actor.tool = TOOL_BLOCK;
    actor.position = {13, 11, 9};
    actor.line_start = {10, 10, 9};
    t.deliver(handle_block_line, actor, pkt::BlockLine{.player_id = 7, .start = {10, 10, 9}, .end = {13, 11, 9}});

    for (uint8_t id = 0; id <= 7; ++id) {
        SCOPED_TRACE(int(id));
        const Player& p = t.player(id);
        // Each state falls into one of three groups. Those in the game get the packets now, those
        // loading get the changes queued instead, and the earlier ones get neither, as they have
        // yet to receive the map. A player given both would apply a change twice.
        const bool in_game = id >= STATE_GAME_STATE_SENT;
        // Loading: connected, receiving the map, or waiting for its game state.
        const bool loading = id >= STATE_CONNECTED && id <= STATE_MAP_SENT;
        EXPECT_EQ(t.received<pkt::BlockAction>(id).size(), in_game ? 1u : 0u);
        EXPECT_EQ(t.received<pkt::BlockLine>(id).size(), in_game ? 1u : 0u);
        // An assertion, because the entries are indexed below and a shorter queue would be read
        // past its end.
        ASSERT_EQ(p.pending_blocks.size(), loading ? 2u : 0u);
        if (!loading) continue;
        const PendingBlock& block = p.pending_blocks[0];
        EXPECT_EQ(block.kind, ACTION_DESTROY);
        EXPECT_EQ(block.player_id, 7);
        EXPECT_EQ(block.color, 0x00ff80u);
        EXPECT_EQ((Vector3i{block.x1, block.y1, block.z1}), (Vector3i{3, 4, 5}));
        // The queue keeps the order of events, the block first and the line second. A line is a
        // single entry with both of its ends, not one entry for each cell.
        const PendingBlock& line = p.pending_blocks[1];
        EXPECT_EQ(line.kind, PENDING_LINE);
        EXPECT_EQ(line.player_id, 7);
        EXPECT_EQ(line.color, 0x00ff80u);
        EXPECT_EQ((Vector3i{line.x1, line.y1, line.z1}), (Vector3i{10, 10, 9}));
        EXPECT_EQ((Vector3i{line.x2, line.y2, line.z2}), (Vector3i{13, 11, 9}));
    }
}

TEST_F(Building, NewBlockLiftsTheFirstObjectItFills) {
    Match& m = t.server.match;
    // A block on top of the ground that base 0 stands on lifts base 0 only.
    map_set_block(map(), 0, 0, FLOOR - 1, 0xffffff);
    map_set_block(map(), 2, 28, FLOOR - 1, 0xffffff);  // under intel 0 as well
    // A call moves one object at most. Base 0 at (1, 1) covers four cells, (0, 0) among them, so
    // the block in the layer above its resting layer lifts it from 10 to 9. Intel 0 has been
    // filled as well but has to wait for another call.
    raise_objects(t.server);
    EXPECT_FLOAT_EQ(m.base_position[0].z, FLOOR - 1);
    EXPECT_FLOAT_EQ(m.intel_position[0].z, FLOOR);
    auto moves = t.received<pkt::MoveObject>(1);
    ASSERT_EQ(moves.size(), 1u);
    // Object ids 0 and 1 are the intels of teams 0 and 1, and 2 and 3 are their bases.
    EXPECT_EQ(moves[0].object_id, 2);
    EXPECT_EQ(moves[0].team, 0);
    EXPECT_EQ(moves[0].position, (Vector3f{1, 1, FLOOR - 1}));
    // Next, with the base clear of the new block, the intel.
    t.clear_sent();
    raise_objects(t.server);
    EXPECT_FLOAT_EQ(m.intel_position[0].z, FLOOR - 1);
    moves = t.received<pkt::MoveObject>(1);
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0].object_id, 0);
    // Intel 1 comes before intel 0.
    map_set_block(map(), 2, 28, FLOOR - 2, 0xffffff);
    map_set_block(map(), 28, 2, FLOOR - 1, 0xffffff);
    t.clear_sent();
    // Both intels are now filled: intel 0 rests at 9 with a block at 8, intel 1 at 10 with a block
    // at 9. The single move of this call goes to intel 1, so intel 0 is still waiting afterwards.
    raise_objects(t.server);
    moves = t.received<pkt::MoveObject>(1);
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0].object_id, 1);

    // An intel put out of play below the world stays there.
    m.intel_position[1] = {0, 0, 16};
    map_set_block(map(), 0, 0, 15, 0xffffff);
    t.clear_sent();
    // Intel 1 at z = 16 lies just past the last layer, 15, and the solid cell above it must not
    // bring it back into play. Passing over it does not end the search, so the waiting intel 0
    // rises from 9 to 8.
    raise_objects(t.server);
    EXPECT_FLOAT_EQ(m.intel_position[1].z, 16);
    EXPECT_FLOAT_EQ(m.intel_position[0].z, FLOOR - 2);  // the other intel went instead
}

TEST_F(Building, ObjectsWithoutSupportFallToTheBottomAtMost) {
    Match& m = t.server.match;
    // The cell under intel 0 is dug away: it falls one cell and rests.
    map_remove_block(map(), 2, 28, FLOOR);
    // Base 1's four cells are all gone: it falls until one is solid again.
    for (int x : {29, 30})
        for (int y : {29, 30}) {
            // Two layers go under each of the base's four cells, because one solid cell among them
            // would be enough to hold it up.
            map_remove_block(map(), x, y, FLOOR);
            map_remove_block(map(), x, y, FLOOR + 1);
        }
    // Intel 1 stands over a column without any solid cell.
    for (int z = 0; z < 16; ++z) map_remove_block(map(), 28, 2, z);
    // Unlike raise_objects, one call moves several objects, and each of them as far as it has to
    // fall.
    settle_objects(t.server);
    EXPECT_FLOAT_EQ(m.intel_position[0].z, FLOOR + 1);
    EXPECT_FLOAT_EQ(m.intel_position[1].z, 15);  // the bottom layer
    EXPECT_FLOAT_EQ(m.base_position[1].z, FLOOR + 2);
    EXPECT_FLOAT_EQ(m.base_position[0].z, FLOOR);
    auto moves = t.received<pkt::MoveObject>(1);
    // One move per cell of fall, intels first, then bases.
    ASSERT_EQ(moves.size(), 1u + 5u + 2u);
    EXPECT_EQ(moves[0].object_id, 0);
    EXPECT_EQ(moves[1].object_id, 1);
    EXPECT_EQ(moves.back().object_id, 3);
    // The steps add up to 1 for intel 0, 5 for intel 1 from layer 10 to 15, and 2 for base 1 from
    // 10 to 12. The last packet for an object carries its final place, so a client that applies
    // them in order ends up right.
    EXPECT_EQ(moves.back().position, (Vector3f{30, 30, FLOOR + 2}));

    // Every block action ends with the settling, refused ones included.
    map_remove_block(map(), 2, 28, FLOOR + 1);
    builder().tool = TOOL_BLOCK;
    // The cell is far outside the map, so nothing is built, but the intel whose support was just
    // taken away still drops from 11 to 12.
    send(action(ACTION_BUILD, 200, 200, 200));
    EXPECT_FLOAT_EQ(m.intel_position[0].z, FLOOR + 2);
}

}  // namespace
