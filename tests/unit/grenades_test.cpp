#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "game/combat.h"
#include "physics/grenades.h"
#include "physics/movement.h"
#include "protocol/packets.h"
#include "run/connection.h"
#include "world/building.h"
#include "world/map.h"

namespace {

// One flight step of 1/32 s moves a grenade by exactly its velocity.
constexpr float DT = 1.0f / 32.0f;

Grenade grenade_at(Vector3f position, Vector3f velocity = {}, float fuse = 3.0f) {
    Grenade g;
    g.active = 1;
    g.fuse = fuse;
    g.position = position;
    g.velocity = velocity;
    return g;
}

TEST(GrenadeFlight, CellTestIsOpenSidewaysAndAboveAndClosedBelow) {
    TestServer t;
    t.make_flat_map(8, 8, 16, 12);
    Map& m = t.server.match.map;
    map_remove_block(m, 2, 2, 14);  // the bottom layer is tested as the one above it
    struct Case {
        int64_t x, y, z;
        bool blocks;
    } cases[] = {{-1, 3, 13, false}, {8, 3, 13, false}, {3, -1, 13, false}, {3, 8, 13, false}, {3, 3, -1, false},
                 {3, 3, 11, false},  {3, 3, 12, true},  {3, 3, 16, true},   {2, 2, 15, false}, {3, 3, 15, true}};
    for (const auto& c : cases)
        EXPECT_EQ(grenade_cell_blocks(m, c.x, c.y, c.z), c.blocks) << c.x << " " << c.y << " " << c.z;
}

TEST(GrenadeFlight, StraightDropReversesItsFallAndKeeps36Percent) {
    TestServer t;
    t.make_flat_map(16, 16, 16, 10);
    Grenade g = grenade_at({5.5f, 5.5f, 9.5f}, {0, 0, 0.6f});
    fly_grenade(t.server.match.map, g, DT);
    const float fall = 0.6f + DT;  // gravity first, then the move
    EXPECT_EQ(g.position, (Vector3f{5.5f, 5.5f, 9.5f}));
    EXPECT_FLOAT_EQ(g.velocity.z, -fall * 0.36f);
    EXPECT_FLOAT_EQ(g.velocity.x, 0.0f);

    // In open air it simply moves by velocity x dt x 32.
    Grenade free = grenade_at({5.5f, 5.5f, 2.0f}, {0.25f, -0.5f, 0.0f});
    fly_grenade(t.server.match.map, free, DT);
    EXPECT_FLOAT_EQ(free.position.x, 5.75f);
    EXPECT_FLOAT_EQ(free.position.y, 5.0f);
    EXPECT_FLOAT_EQ(free.position.z, 2.0f + DT);
    EXPECT_FLOAT_EQ(free.velocity.z, DT);
}

TEST(GrenadeFlight, DiagonalBounceReversesTheFirstFreeCrossingZThenXThenY) {
    struct Case {
        const char* name;
        std::vector<Vector3i> solid;  // on top of the ground at z >= 10
        Vector3f from, velocity;      // velocity.z after gravity
        Vector3f reversed;            // -1 for each component that turns round
    } cases[] = {
        {"into the ground, moving along x: z", {}, {5.9f, 5.5f, 9.9f}, {0.2f, 0, 0.2f}, {1, 1, -1}},
        {"into a wall across x, moving along y too: x",
         {{8, 5, 5}, {8, 6, 5}},
         {7.9f, 5.9f, 5.5f},
         {0.2f, 0.2f, 0},
         {-1, 1, 1}},
        {"into a wall across y, moving along x too: y",
         {{5, 8, 5}, {6, 8, 5}},
         {5.9f, 7.9f, 5.5f},
         {0.2f, 0.2f, 0},
         {1, -1, 1}},
        {"onto the edge of a lone block: x before y", {{6, 8, 5}}, {5.9f, 7.9f, 5.5f}, {0.2f, 0.2f, 0}, {-1, 1, 1}},
        {"into an inside corner: none",
         {{6, 8, 5}, {5, 8, 5}, {6, 7, 5}},
         {5.9f, 7.9f, 5.5f},
         {0.2f, 0.2f, 0},
         {1, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer t;
        t.make_flat_map(16, 16, 16, 10);
        for (const Vector3i& s : c.solid) map_set_block(t.server.match.map, s.x, s.y, s.z, 0xffffff);
        Grenade g = grenade_at(c.from, {c.velocity.x, c.velocity.y, c.velocity.z - DT});
        fly_grenade(t.server.match.map, g, DT);
        EXPECT_EQ(g.position, c.from);
        EXPECT_FLOAT_EQ(g.velocity.x, c.velocity.x * c.reversed.x * 0.36f);
        EXPECT_FLOAT_EQ(g.velocity.y, c.velocity.y * c.reversed.y * 0.36f);
        EXPECT_FLOAT_EQ(g.velocity.z, c.velocity.z * c.reversed.z * 0.36f);
    }
}

TEST(GrenadeFlight, OutsideTheMapSidewaysNothingIsHit) {
    TestServer t;
    t.make_flat_map(16, 16, 16, 10);
    Grenade g = grenade_at({-0.5f, 5.5f, 9.9f}, {0, 0, 0.2f - DT});
    fly_grenade(t.server.match.map, g, DT);
    EXPECT_FLOAT_EQ(g.position.z, 10.1f);  // down past the level of the ground
    EXPECT_FLOAT_EQ(g.velocity.z, 0.2f);
}

TEST(GrenadeSight, BlocksBetweenCountButTheWalkEndsAfter32Cells) {
    TestServer t;
    t.make_flat_map(64, 64, 64, 60);
    Map& m = t.server.match.map;
    const Vector3f blast{30.5f, 30.5f, 30.5f};
    EXPECT_FALSE(grenade_sight_blocked(m, {40.5f, 30.5f, 30.5f}, blast));
    EXPECT_FALSE(grenade_sight_blocked(m, {36.2f, 25.1f, 33.7f}, blast));
    map_set_block(m, 35, 30, 30, 0xffffff);
    EXPECT_TRUE(grenade_sight_blocked(m, {40.5f, 30.5f, 30.5f}, blast));
    // Below the map blocks; the far side is never reached beyond 32 cells.
    EXPECT_TRUE(grenade_sight_blocked(m, {30.5f, 30.5f, 66.0f}, {30.5f, 30.5f, 63.0f}));
    EXPECT_FALSE(grenade_sight_blocked(m, {2.5f, 30.5f, 30.5f}, {40.5f, 30.5f, 30.5f}));
}

// A thrower (id 0, team 0) far from the blasts on a 64 x 64 x 64 world with
// ground from z = 40, and victims of the other team.
class Blast : public ::testing::Test {
  protected:
    void SetUp() override {
        t.make_flat_map(64, 64, 64, 40);
        t.add_player({.id = 0, .team = 0, .position = {5.5f, 5.5f, 38.0f}});
    }
    Player& thrower() { return t.player(0); }
    Player& victim(uint8_t id, Vector3f at) { return t.add_player({.id = id, .team = 1, .position = at}); }
    Map& map() { return t.server.match.map; }
    TestServer t;
};

TEST_F(Blast, DamageFallsWithTheSquareOfTheDistanceWithinSightAndTheBox) {
    const Vector3f at{30.5f, 30.5f, 30.5f};
    Player& ten = victim(1, {40.5f, 30.5f, 30.5f});
    Player& six = victim(2, {30.5f, 24.5f, 30.5f});
    Player& hidden = victim(3, {30.5f, 40.5f, 30.5f});
    map_set_block(map(), 30, 35, 30, 0xffffff);
    Player& fifteen = victim(4, {30.5f, 30.5f, 15.5f});
    Player& sixteen = victim(5, {14.5f, 30.5f, 30.5f});
    Player& dead = victim(6, {31.5f, 30.5f, 30.5f});
    dead.state = STATE_WAITING_RESPAWN;
    dead.alive = 0;

    explode_grenade(t.server, thrower(), at);

    // 4096 / 100 = 40.96: 40 taken; SetHealth to the victim only, with the blast as its source.
    EXPECT_EQ(ten.hp, 60);
    auto health = t.received<pkt::SetHealth>(1);
    ASSERT_EQ(health.size(), 1u);
    EXPECT_EQ(health[0].hp, 60);
    EXPECT_EQ(health[0].kind, 1);
    EXPECT_EQ(health[0].source, at);
    // 4096 / 36 is capped at 100: a kill by grenade.
    EXPECT_EQ(six.alive, 0);
    auto kills = t.received<pkt::KillAction>(1);
    ASSERT_EQ(kills.size(), 1u);
    EXPECT_EQ(kills[0].victim_id, 2);
    EXPECT_EQ(kills[0].killer_id, 0);
    EXPECT_EQ(kills[0].kill_type, KILL_GRENADE);
    EXPECT_EQ(hidden.hp, 100);
    EXPECT_EQ(fifteen.hp, 100 - 4096 / 225);  // 15 cells up: 18
    EXPECT_EQ(sixteen.hp, 100);               // 16 cells: outside the box
    EXPECT_EQ(dead.hp, 100);
    EXPECT_EQ(thrower().hp, 100);
}

TEST_F(Blast, ThrowerInTheBlastIsHurtLikeAnyoneElse) {
    thrower().position = {20.5f, 30.5f, 30.5f};
    explode_grenade(t.server, thrower(), {30.5f, 30.5f, 30.5f});
    EXPECT_EQ(thrower().hp, 60);
    ASSERT_EQ(t.received<pkt::SetHealth>(0).size(), 1u);
}

TEST_F(Blast, HoleIsThreeCellsEachWayAndRelayedAtTheBlastCell) {
    const uint64_t version = map().version;
    explode_grenade(t.server, thrower(), {20.5f, 20.5f, 40.2f});
    for (int x = 18; x <= 22; ++x)
        for (int y = 18; y <= 22; ++y)
            for (int z = 39; z <= 42; ++z) {
                const bool in_cube = x >= 19 && x <= 21 && y >= 19 && y <= 21 && z <= 41;
                EXPECT_EQ(map_is_solid(map(), x, y, z), z >= 40 && !in_cube) << x << " " << y << " " << z;
            }
    EXPECT_GT(map().version, version);
    auto relayed = t.received<pkt::BlockAction>(0);
    ASSERT_EQ(relayed.size(), 1u);
    EXPECT_EQ(relayed[0].player_id, 0);
    EXPECT_EQ(relayed[0].action, ACTION_GRENADE);
    EXPECT_EQ(relayed[0].cell, (Vector3i{20, 20, 40}));
}

TEST_F(Blast, WhatTheHoleHeldUpFallsAndNothingElse) {
    // A pillar from the ground up to z = 30 with a block on top, an arm out
    // of its side, and a block that floated on its own from the start.
    for (int z = 30; z < 40; ++z) map_set_block(map(), 30, 30, z, 0x808080);
    map_set_block(map(), 30, 30, 29, 0xff0000);
    map_set_block(map(), 31, 30, 31, 0x00ff00);
    map_set_block(map(), 32, 30, 31, 0x00ff00);
    map_set_block(map(), 36, 30, 29, 0x0000ff);

    explode_grenade(t.server, thrower(), {30.5f, 30.5f, 31.5f});
    for (int z = 30; z <= 32; ++z) EXPECT_FALSE(map_is_solid(map(), 30, 30, z)) << z;
    EXPECT_FALSE(map_is_solid(map(), 30, 30, 29));  // its support was blown away
    EXPECT_FALSE(map_is_solid(map(), 32, 30, 31));  // so was the arm's
    for (int z = 33; z < 40; ++z) EXPECT_TRUE(map_is_solid(map(), 30, 30, z)) << z;
    EXPECT_TRUE(map_is_solid(map(), 36, 30, 29));  // never checked
}

TEST_F(Blast, BottomLayersAreNeitherHurtNorDug) {
    struct Case {
        float z;
        bool hurts;
    } cases[] = {{61.9f, true}, {62.0f, false}, {62.5f, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.z);
        TestServer deep;
        deep.make_flat_map(16, 16, 64, 63);
        Player& p = deep.add_player({.id = 0, .team = 0, .position = {8.5f, 8.5f, 58.0f}});
        explode_grenade(deep.server, p, {8.5f, 8.5f, c.z});
        EXPECT_EQ(p.hp < 100 || !p.alive, c.hurts);
    }

    TestServer deep;
    deep.make_flat_map(16, 16, 64, 60);
    Player& p = deep.add_player({.id = 0, .team = 0, .position = {2.5f, 2.5f, 58.0f}});
    explode_grenade(deep.server, p, {8.5f, 8.5f, 62.5f});
    const Map& m = deep.server.match.map;
    EXPECT_FALSE(map_is_solid(m, 8, 8, 61));
    EXPECT_TRUE(map_is_solid(m, 8, 8, 62));
    EXPECT_TRUE(map_is_solid(m, 8, 8, 63));
    EXPECT_TRUE(map_is_solid(m, 7, 9, 62));
}

TEST(BlastAtTheEdge, WithinOneCellOfTheMapSideNothingIsRemoved) {
    struct Case {
        float x, y;
        bool removes;
    } cases[] = {{0.99f, 8.5f, false},  {1.0f, 8.5f, true},  {15.0f, 8.5f, true},
                 {15.01f, 8.5f, false}, {8.5f, 0.5f, false}, {8.5f, 15.5f, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + ", " + std::to_string(c.y));
        TestServer t;
        t.make_flat_map(16, 16, 16, 8);
        Player& p = t.add_player({.id = 0, .position = {8.5f, 8.5f, -20.0f}});
        const uint64_t version = t.server.match.map.version;
        explode_grenade(t.server, p, {c.x, c.y, 8.5f});
        EXPECT_EQ(t.server.match.map.version != version, c.removes);
        const int cx = c.x >= 15.0f ? 15 : int(c.x), cy = int(c.y);
        EXPECT_EQ(map_is_solid(t.server.match.map, cx, cy, 8), !c.removes);
        // The block action goes out all the same: the clients apply the same edge rule.
        EXPECT_EQ(t.received<pkt::BlockAction>(0).size(), 1u);
    }
}

TEST(BabelBlast, OnThePlatformNothingIsRemovedOrSentButPlayersAreHurt) {
    TestServer t;
    t.make_flat_map(320, 280, 8, 6);
    t.server.match.game_mode = 2;
    Map& m = t.server.match.map;
    for (int x = 206; x <= 306; ++x)
        for (int y = 240; y <= 272; ++y) map_set_block(m, x, y, 1, 0x00ffff);
    Player& thrower = t.add_player({.id = 0, .team = 0, .position = {10.5f, 10.5f, 0.5f}});
    Player& victim = t.add_player({.id = 1, .team = 1, .position = {260.5f, 250.5f, 0.5f}});

    const uint64_t version = m.version;
    explode_grenade(t.server, thrower, {250.5f, 250.5f, 0.5f});
    // The platform floats, yet it stays: with nothing removed and nothing
    // sent, no client looks for loose blocks, so the server does not either.
    EXPECT_EQ(m.version, version);
    EXPECT_TRUE(map_is_solid(m, 250, 248, 1));
    EXPECT_TRUE(t.received<pkt::BlockAction>(1).empty());
    EXPECT_EQ(victim.hp, 60);

    // Away from the platform the same blast digs.
    explode_grenade(t.server, thrower, {100.5f, 100.5f, 5.5f});
    EXPECT_FALSE(map_is_solid(m, 100, 100, 6));
    EXPECT_EQ(t.received<pkt::BlockAction>(1).size(), 1u);
}

TEST(GrenadeUpdate, FuseZeroExplodesAfterOneFlightStep) {
    TestServer t;
    t.make_flat_map(16, 16, 16, 10);
    t.server.delta_time = DT;
    Player& p = t.add_player({.id = 0, .position = {2.5f, 2.5f, 8.0f}});
    Grenade g = grenade_at({8.9f, 8.5f, 5.5f}, {0.2f, 0, -DT}, 0.0f);
    g.thrown_ns = t.server.loop_time_ns;
    p.live_grenades.push_back(g);
    physics_step(t.server);
    EXPECT_TRUE(p.live_grenades.empty());
    auto relayed = t.received<pkt::BlockAction>(0);
    ASSERT_EQ(relayed.size(), 1u);
    EXPECT_EQ(relayed[0].cell, (Vector3i{9, 8, 5}));  // where the one step took it
}

TEST(GrenadeUpdate, DepartedPlayersRecordGoesWithItsLastGrenade) {
    TestServer t;
    t.make_flat_map(16, 16, 16, 10);
    t.server.delta_time = DT;
    Player& gone = t.add_player({.id = 3, .state = STATE_LEFT});
    Grenade g = grenade_at({8.5f, 8.5f, 9.5f}, {}, 0.5f);
    g.thrown_ns = t.server.loop_time_ns;
    gone.live_grenades.push_back(g);
    gone.live_grenades.push_back(Grenade{});  // a refused throw
    gone.live_grenades.push_back(g);

    physics_step(t.server);
    ASSERT_EQ(t.server.players.get(3), &gone);
    EXPECT_EQ(gone.live_grenades.size(), 2u);  // the refused throw went with its owner
    t.server.loop_time_ns += 500'000'000ull;
    physics_step(t.server);
    EXPECT_EQ(t.server.players.get(3), nullptr);
    EXPECT_FALSE(map_is_solid(t.server.match.map, 8, 8, 10));  // the blast went off all the same
}

// A thrower leaves with its grenade in the air, and a newcomer may take its
// id at once. The blast is still the thrower's, as its record stood when it
// left: the leave made it a spectator, so former team mates are hurt too. A
// kill names the thrower's id while no one holds it; once a newcomer does,
// the kill is told as the victim's own death, so the clients credit no one,
// and the newcomer's own count stays as it was.
TEST(DepartedThrower, BlastHurtsAndKillsWithoutCreditingTheNewcomer) {
    for (const bool newcomer_comes : {false, true}) {
        SCOPED_TRACE(newcomer_comes ? "a newcomer took the id" : "the id is free");
        TestServer t;
        t.make_flat_map(64, 64, 64, 40);
        const Vector3f at{30.5f, 30.5f, 30.5f};
        Player& thrower = t.add_player({.id = 0, .team = 0, .position = {5.5f, 5.5f, 38.0f}});
        Player& six = t.add_player({.id = 1, .team = 1, .position = {30.5f, 24.5f, 30.5f}});
        Player& ten = t.add_player({.id = 2, .team = 1, .position = {40.5f, 30.5f, 30.5f}});
        Player& mate = t.add_player({.id = 3, .team = 0, .position = {30.5f, 40.5f, 30.5f}});
        Grenade g = grenade_at(at, {}, 0.5f);
        g.thrown_ns = t.server.loop_time_ns;
        thrower.live_grenades.push_back(g);
        ASSERT_TRUE(handle_disconnect(t.server, t.peer(0)));
        ASSERT_EQ(t.server.departed.size(), 1u);

        Player* newcomer = nullptr;
        if (newcomer_comes) {
            handle_connect(t.server, t.spare_peer(0), 3);
            newcomer = t.server.players.get(0);
            ASSERT_NE(newcomer, nullptr);
            newcomer->kills = 7;  // as if it had played a while already
            newcomer->state = STATE_READY;
            newcomer->team = 1;
            newcomer->alive = 1;
            newcomer->position = {5.5f, 5.5f, 38.0f};
        }
        t.clear_sent();
        t.server.loop_time_ns += 500'000'000ull;
        physics_step(t.server);

        EXPECT_TRUE(t.server.departed.empty());  // gone with its last grenade
        EXPECT_EQ(six.alive, 0);
        EXPECT_EQ(six.deaths, 1u);
        EXPECT_EQ(six.state, STATE_WAITING_RESPAWN);
        auto kills = t.received<pkt::KillAction>(2);
        ASSERT_EQ(kills.size(), 1u);
        EXPECT_EQ(kills[0].victim_id, 1);
        EXPECT_EQ(kills[0].killer_id, newcomer_comes ? 1 : 0);
        EXPECT_EQ(kills[0].kill_type, KILL_GRENADE);
        EXPECT_EQ(ten.hp, 60);
        auto health = t.received<pkt::SetHealth>(2);
        ASSERT_EQ(health.size(), 1u);
        EXPECT_EQ(health[0].kind, 1);
        EXPECT_EQ(health[0].source, at);
        EXPECT_EQ(mate.hp, 60);
        // The hole is relayed as the thrower's, as every blast is.
        auto relayed = t.received<pkt::BlockAction>(2);
        ASSERT_EQ(relayed.size(), 1u);
        EXPECT_EQ(relayed[0].player_id, 0);
        EXPECT_EQ(relayed[0].action, ACTION_GRENADE);
        if (newcomer) {
            EXPECT_EQ(newcomer->kills, 7u);
            EXPECT_EQ(newcomer->hp, 100);
            // It is told the same as everyone (its peer is one of the spares).
            std::vector<pkt::KillAction> told;
            for (const SentPacket& sp : t.capture->sent)
                if (sp.peer == newcomer->peer && sp.id() == pkt::KillAction::id)
                    told.push_back(decode_packet<pkt::KillAction>(sp.bytes));
            ASSERT_EQ(told.size(), 1u);
            EXPECT_EQ(told[0].killer_id, 1);
        }
    }
}

// A thrower dead when it left hurts no one, as a living thrower's grenade
// after its death does not; one who left alive keeps the right to hurt.
TEST(DepartedThrower, RightToHurtIsTheOneItLeftWith) {
    for (const bool alive : {true, false}) {
        SCOPED_TRACE(alive ? "left alive" : "left dead");
        TestServer t;
        t.make_flat_map(64, 64, 64, 40);
        Player& thrower = t.add_player({.id = 4, .team = 0, .position = {5.5f, 5.5f, 38.0f}});
        thrower.alive = alive;
        Player& victim = t.add_player({.id = 1, .team = 1, .position = {40.5f, 30.5f, 30.5f}});
        Grenade g = grenade_at({30.5f, 30.5f, 30.5f}, {}, 0.0f);
        g.thrown_ns = t.server.loop_time_ns;
        thrower.live_grenades.push_back(g);
        ASSERT_TRUE(handle_disconnect(t.server, t.peer(4)));
        physics_step(t.server);
        EXPECT_EQ(victim.hp, alive ? 60 : 100);
        EXPECT_TRUE(t.server.departed.empty());
    }
}

// Departed records wait out of the table, each for its own last grenade, and
// fly where their id stands in the walk: two who had the same id, and the
// newcomer who has it now, all keep their own grenades.
TEST(DepartedThrower, EachRecordGoesWithItsOwnLastGrenade) {
    TestServer t;
    t.make_flat_map(16, 16, 16, 10);
    t.server.delta_time = DT;
    auto throw_and_leave = [&](float fuse_a, float fuse_b) {
        handle_connect(t.server, t.spare_peer(t.server.departed.size()), 3);
        Player& p = *t.server.players.get(2);
        for (float fuse : {fuse_a, fuse_b}) {
            Grenade g = grenade_at({8.5f, 8.5f, 2.5f}, {}, fuse);
            g.thrown_ns = t.server.loop_time_ns;
            p.live_grenades.push_back(g);
        }
        EXPECT_TRUE(handle_disconnect(t.server, p.peer));
        return &p;
    };
    t.add_player({.id = 0});
    t.add_player({.id = 1});
    const Player* first = throw_and_leave(0.1f, 1.0f);
    const Player* second = throw_and_leave(0.5f, 2.0f);
    handle_connect(t.server, t.spare_peer(2), 3);
    Player& holder = *t.server.players.get(2);
    Grenade own = grenade_at({3.5f, 3.5f, 2.5f}, {}, 0.2f);
    own.thrown_ns = t.server.loop_time_ns;
    holder.live_grenades.push_back(own);
    ASSERT_EQ(t.server.departed.size(), 2u);

    auto after_ms = [&](uint64_t ms) {
        t.server.loop_time_ns += ms * 1'000'000ull;
        physics_step(t.server);
    };
    after_ms(150);  // the first's first grenade
    ASSERT_EQ(t.server.departed.size(), 2u);
    EXPECT_EQ(first->live_grenades.size(), 1u);
    EXPECT_EQ(second->live_grenades.size(), 2u);
    EXPECT_EQ(holder.live_grenades.size(), 1u);
    after_ms(100);  // the newcomer's own
    EXPECT_TRUE(holder.live_grenades.empty());
    after_ms(300);  // the second's first
    EXPECT_EQ(second->live_grenades.size(), 1u);
    after_ms(500);  // the first's last: its record goes
    ASSERT_EQ(t.server.departed.size(), 1u);
    EXPECT_EQ(t.server.departed[0].get(), second);
    after_ms(1000);
    EXPECT_TRUE(t.server.departed.empty());
    EXPECT_EQ(t.server.players.get(2), &holder);
}

TEST(GrenadeUpdate, RecordHoldingOnlyRefusedThrowsIsReleasedWhenItsOwnerLeaves) {
    TestServer t;
    t.make_flat_map(16, 16, 16, 10);
    Player& leaving = t.add_player({.id = 2});
    leaving.live_grenades.push_back(Grenade{});
    leaving.live_grenades.push_back(Grenade{});
    // While its owner plays, a refused throw stays untouched.
    physics_step(t.server);
    EXPECT_EQ(leaving.live_grenades.size(), 2u);
    ASSERT_TRUE(handle_disconnect(t.server, t.peer(2)));
    EXPECT_EQ(t.server.players.get(2), nullptr);

    // A record already left behind goes at the next grenade update.
    Player& lingering = t.add_player({.id = 4, .state = STATE_LEFT});
    lingering.live_grenades.push_back(Grenade{});
    physics_step(t.server);
    EXPECT_EQ(t.server.players.get(4), nullptr);
}

}  // namespace
