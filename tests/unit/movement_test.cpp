/*
 * Checks the movement, collision and landing rules on small flat maps with a step of 1/64 second,
 * so expected speeds and positions can be worked out by hand. A test places a player, sets keys or
 * a velocity, runs one or more steps and reads the player's fields back. There are three depths:
 * collide moves by the present velocity, walk first applies keys, gravity and friction and returns
 * the fall damage, and physics_step runs the server's whole pass, which also takes the damage from
 * health and releases departed players. Heights grow downward throughout, so falling is a positive
 * velocity.z and a higher layer has a smaller number.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fixture.h"
#include "game/weapon_table.h"
#include "physics/motion.h"
#include "physics/movement.h"
#include "protocol/packets.h"
#include "world/map.h"

namespace {

constexpr float DT = 1.0f / 64.0f;  // exact in binary: k = dt * 32 = 0.5
// First solid layer of the flat maps. In a map 16 high, layers 10 to 15 are ground, and a block in
// layer FLOOR - 1 stands on it as a one-block step.
constexpr int FLOOR = 10;
// A standing player whose feet (position.z + 2.25) are just above the floor.
constexpr float ON_FLOOR_Z = 7.74f;

// The motion rules against the test server's map and step times.
StepTime time_of(const TestServer& t) { return {t.server.delta_time, t.server.time_since_start}; }
// Returns the fall damage without taking it from the player's health.
int32_t walk(TestServer& t, Player& p) { return walk_player(t.server.match.map, p, time_of(t)); }
// Adds no keys, gravity or friction, so a velocity that meets nothing comes out exactly as it went
// in.
void collide(TestServer& t, Player& p) { collide_player(t.server.match.map, p, time_of(t)); }

class Movement : public ::testing::Test {
  protected:
    void SetUp() override {
        t.make_flat_map(16, 16, 16, FLOOR);
        t.server.delta_time = DT;
        // The climb test reads this value back as last_climb and counts the eye's quarter second
        // from it.
        t.server.time_since_start = 10.0f;
        // A second player keeps a peer connected, so damage is not skipped.
        t.add_player({.id = 1, .team = 1, .position = {1.5f, 1.5f, ON_FLOOR_Z}});
    }
    // The body reaches 0.45 to each side, so at x = 5.5 its edge is at 5.95 and any move of more
    // than 0.05 along x touches column 6, where the step and wall tests build. The axis-aligned
    // directions let the forward keys act on x alone and the side keys on y alone.
    Player& walker(Vector3f at = {5.5f, 5.0f, ON_FLOOR_Z}) {
        Player& p = t.add_player({.id = 0, .team = 0, .position = at});
        p.forward = {1, 0, 0};
        p.strafe = {0, 1, 0};
        return p;
    }
    TestServer t;
};

TEST_F(Movement, AccelerationFactorsAndFriction) {
    struct Case {
        const char* name;
        void (*setup)(Player&);
        // Multiplies the step's acceleration, which is dt for a walking player.
        float factor;
        float friction;  // divisor of the horizontal velocity
    } cases[] = {
        {"walking", [](Player&) {}, 1.0f, DT * 4 + 1},
        {"airborne", [](Player& p) { p.airborne = 1; }, 0.1f, DT + 1},
        {"crouching", [](Player& p) { p.crouch = 1; }, 0.3f, DT * 4 + 1},
        {"sneaking", [](Player& p) { p.sneak = 1; }, 0.5f, DT * 4 + 1},
        {"aiming", [](Player& p) { p.secondary_fire = 1, p.tool = TOOL_WEAPON; }, 0.5f, DT * 4 + 1},
        {"aiming the spade is walking", [](Player& p) { p.secondary_fire = 1, p.tool = TOOL_SPADE; }, 1.0f, DT * 4 + 1},
        {"sprinting", [](Player& p) { p.sprint = 1; }, 1.3f, DT * 4 + 1},
        {"crouch wins over sprint", [](Player& p) { p.crouch = 1, p.sprint = 1; }, 0.3f, DT * 4 + 1},
        {"wading", [](Player& p) { p.wade = 1; }, 1.0f, DT * 6 + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A server for each case, because flags and velocity left by one case would change the
        // next.
        TestServer fresh;
        fresh.make_flat_map(16, 16, 16, FLOOR);
        fresh.server.delta_time = DT;
        Player& p = fresh.add_player({.id = 0, .position = {5.5f, 5.0f, ON_FLOOR_Z}});
        p.forward = {1, 0, 0};
        c.setup(p);
        p.up = 1;
        walk(fresh, p);
        // Friction divides after the acceleration is added, within the same step. Walking gives
        // 0.015625 / 1.0625 = 0.0147, while airborne gives 0.0015625 / 1.015625 = 0.00154.
        EXPECT_NEAR(p.velocity.x, DT * c.factor / c.friction, 1e-7);
        EXPECT_FLOAT_EQ(p.velocity.y, 0.0f);
    }
}

TEST_F(Movement, DiagonalKeysScaleEachAxis) {
    Player& straight = walker();
    straight.up = 1;
    walk(t, straight);
    float forward_only = straight.velocity.x;
    // The move uses the velocity after friction, times dt * 32 = 0.5.
    EXPECT_NEAR(straight.position.x, 5.5f + forward_only * 0.5f, 1e-6);

    Player& diagonal = t.add_player({.id = 2, .position = {5.5f, 8.0f, ON_FLOOR_Z}});
    diagonal.forward = {1, 0, 0};
    diagonal.strafe = {0, 1, 0};
    diagonal.up = 1;
    diagonal.right = 1;
    walk(t, diagonal);
    // Each axis is scaled by one over the square root of two, so the combined diagonal speed
    // equals the straight one instead of being about 1.41 times as large.
    EXPECT_FLOAT_EQ(diagonal.velocity.x, forward_only * 0.70710677f);
    EXPECT_FLOAT_EQ(diagonal.velocity.y, forward_only * 0.70710677f);

    Player& back_left = t.add_player({.id = 3, .position = {5.5f, 11.0f, ON_FLOOR_Z}});
    back_left.forward = {1, 0, 0};
    back_left.strafe = {0, 1, 0};
    back_left.down = 1;
    back_left.left = 1;
    walk(t, back_left);
    EXPECT_FLOAT_EQ(back_left.velocity.x, -forward_only * 0.70710677f);
    EXPECT_FLOAT_EQ(back_left.velocity.y, -forward_only * 0.70710677f);
}

TEST_F(Movement, StandingPlayerSettlesOnTheFloor) {
    Player& p = walker();
    for (int i = 0; i < 10; ++i) walk(t, p);
    EXPECT_EQ(p.airborne, 0);
    EXPECT_FLOAT_EQ(p.velocity.z, 0.0f);
    EXPECT_LT(p.position.z + 2.25f, float(FLOOR));
    // The feet rest slightly short of the floor surface, not on it, so the test accepts a gap of
    // up to 0.05.
    EXPECT_GT(p.position.z + 2.25f, float(FLOOR) - 0.05f);
    EXPECT_EQ(p.hp, 100);
}

TEST_F(Movement, CrouchingPlayerSettlesWithItsFeetHigher) {
    // Dropped from half a block up: the crouching body ends 1.35 below position.
    Player& p = walker({5.5f, 5.0f, float(FLOOR) - 0.5f - 1.35f});
    p.crouch = 1;
    // Falling half a block takes about a dozen steps at this dt, so the ten of the standing test
    // would end in mid-air.
    for (int i = 0; i < 30; ++i) walk(t, p);
    EXPECT_EQ(p.airborne, 0);
    EXPECT_LT(p.position.z + 1.35f, float(FLOOR));
    EXPECT_GT(p.position.z + 1.35f, float(FLOOR) - 0.05f);
}

TEST_F(Movement, RisingHeadMeetsTheCeiling) {
    // A ceiling in layer 6; the head (position.z - 0.45) is just below it.
    for (int x = 0; x < 16; ++x)
        for (int y = 0; y < 16; ++y) map_set_block(t.server.match.map, x, y, 6, 0x112233);
    Player& p = walker({5.5f, 5.0f, 7.5f});
    p.airborne = 1;
    // Half of 0.34 would lift the head from 7.05 to 6.88, inside layer 6, so the move is refused
    // and z stays as it was.
    p.velocity = {0, 0, -0.34f};
    collide(t, p);
    EXPECT_FLOAT_EQ(p.position.z, 7.5f);
    EXPECT_FLOAT_EQ(p.velocity.z, 0.0f);
    EXPECT_EQ(p.airborne, 1);  // only a landing clears it

    // Without the ceiling the same move rises by v.z * dt * 32.
    for (int x = 0; x < 16; ++x)
        for (int y = 0; y < 16; ++y) map_remove_block(t.server.match.map, x, y, 6);
    p.velocity = {0, 0, -0.34f};
    collide(t, p);
    EXPECT_FLOAT_EQ(p.position.z, 7.5f - 0.17f);
    EXPECT_FLOAT_EQ(p.velocity.z, -0.34f);
}

TEST_F(Movement, PendingJumpAppliesEvenInTheAir) {
    Player& p = walker({5.5f, 5.0f, 3.0f});
    p.airborne = 1;
    p.jump = 1;
    walk(t, p);
    EXPECT_EQ(p.jump, 0);
    // The jump sets the upward speed first, then gravity and air friction act on it in the same
    // step: (-0.36 + 0.015625) / 1.015625 is about -0.339.
    EXPECT_FLOAT_EQ(p.velocity.z, (-0.36f + DT) / (DT + 1.0f));
    EXPECT_LT(p.position.z, 3.0f);  // rising: z grows downward
}

TEST_F(Movement, OneBlockStepIsClimbedWithEyeLag) {
    // The row spans the whole map in y, so the body meets it across its full width.
    for (int y = 0; y < 16; ++y) map_set_block(t.server.match.map, 6, y, FLOOR - 1, 0x112233);
    Player& p = walker();
    p.velocity = {0.2f, 0.0f, 0.0f};
    collide(t, p);
    EXPECT_FLOAT_EQ(p.position.x, 5.5f + 0.2f * 0.5f);
    // The edge would reach 6.05, inside column 6. Raising the body by one block takes the feet
    // from 9.99 to 8.99, just clear of the step's top at 9, and the move goes through at the price
    // of half the speed.
    EXPECT_NEAR(p.position.z, ON_FLOOR_Z - 1.0f, 1e-5);
    EXPECT_FLOAT_EQ(p.velocity.x, 0.1f);
    EXPECT_FLOAT_EQ(p.last_climb, 10.0f);
    // The body jumps up a whole block at once, but the eye starts from its old height: 6.74 + 1 =
    // 7.74.
    EXPECT_NEAR(p.eye.z, p.position.z + 1.0f, 1e-5);

    // The eye rises back over a quarter second.
    p.velocity = {};
    // Half of the quarter second has passed, so half a block of lag is left.
    t.server.time_since_start = 10.125f;
    collide(t, p);
    EXPECT_NEAR(p.eye.z, p.position.z + 0.5f, 1e-5);
    t.server.time_since_start = 10.25f;
    collide(t, p);
    EXPECT_FLOAT_EQ(p.eye.z, p.position.z);
}

TEST_F(Movement, StepIsNotClimbedWhenCrouchingSprintingOrLookingDown) {
    struct Case {
        const char* name;
        uint8_t crouch, sprint;
        // The limit is exclusive: 0.49 still climbs and 0.5 does not.
        float forward_z;
        bool climbs;
    } cases[] = {
        {"plain", 0, 0, 0.0f, true},
        {"looking a little down", 0, 0, 0.49f, true},
        {"crouching", 1, 0, 0.0f, false},
        {"sprinting", 0, 1, 0.0f, false},
        {"looking steeply down", 0, 0, 0.5f, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer fresh;
        fresh.make_flat_map(16, 16, 16, FLOOR);
        fresh.server.delta_time = DT;
        for (int y = 0; y < 16; ++y) map_set_block(fresh.server.match.map, 6, y, FLOOR - 1, 0x112233);
        Player& p = fresh.add_player({.id = 0, .position = {5.5f, 5.0f, ON_FLOOR_Z}});
        // A crouching body ends at 7.74 + 1.35 = 9.09, still inside layer 9, so the step blocks it
        // as it does a standing one.
        p.crouch = c.crouch;
        p.sprint = c.sprint;
        // Keeps the direction at unit length while its downward part varies.
        p.forward = {std::sqrt(1 - c.forward_z * c.forward_z), 0, c.forward_z};
        p.velocity = {0.2f, 0.0f, 0.0f};
        collide(fresh, p);
        if (c.climbs) {
            EXPECT_FLOAT_EQ(p.position.x, 5.6f);
            EXPECT_FLOAT_EQ(p.velocity.x, 0.1f);
        } else {
            EXPECT_FLOAT_EQ(p.position.x, 5.5f);
            EXPECT_FLOAT_EQ(p.velocity.x, 0.0f);
        }
    }
}

TEST_F(Movement, TwoBlockWallStopsTheMove) {
    for (int y = 0; y < 16; ++y) {
        map_set_block(t.server.match.map, 6, y, FLOOR - 1, 0x112233);
        // The second block fills layer 8, where the feet would be after a one-block climb (8.99),
        // so climbing cannot clear the wall.
        map_set_block(t.server.match.map, 6, y, FLOOR - 2, 0x112233);
    }
    Player& p = walker();
    p.velocity = {0.2f, 0.1f, 0.0f};
    collide(t, p);
    EXPECT_FLOAT_EQ(p.position.x, 5.5f);
    EXPECT_FLOAT_EQ(p.velocity.x, 0.0f);
    // The y move is probed on its own and still happens.
    EXPECT_FLOAT_EQ(p.position.y, 5.05f);
    // Full speed is kept along y; a climb would have halved it.
    EXPECT_FLOAT_EQ(p.velocity.y, 0.1f);
}

TEST_F(Movement, LandingRule) {
    struct Case {
        // The fall speed is passed separately because a landing has already zeroed velocity.z by
        // the time this rule runs.
        float fall;
        // Slowing and hurting have different thresholds: 0.25 already halves the horizontal speed,
        // 0.59 still costs nothing, and 0.7 costs 58.
        bool slowed;
        int32_t damage;
    } cases[] = {
        {0.24f, false, 0}, {0.25f, true, 0}, {0.58f, true, 0},
        {0.59f, true, 0},  {0.7f, true, 58}, {2.0f, true, 1000},  // kept in range before the conversion
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fall);
        Player p;
        p.velocity = {0.2f, -0.4f, 0.0f};
        EXPECT_EQ(land_player(p, c.fall), c.damage);
        EXPECT_FLOAT_EQ(p.velocity.x, c.slowed ? 0.1f : 0.2f);
        EXPECT_FLOAT_EQ(p.velocity.y, c.slowed ? -0.2f : -0.4f);
        EXPECT_EQ(p.hp, 100);  // the rules only tell; the game hurts
    }
    // Still falling: no landing at all.
    Player p;
    // A velocity.z above zero means nothing stopped the fall, so even a speed of 0.9 neither hurts
    // nor slows.
    p.velocity = {0.2f, 0.0f, 0.3f};
    EXPECT_EQ(land_player(p, 0.9f), 0);
    EXPECT_FLOAT_EQ(p.velocity.x, 0.2f);
}

// A hard landing in the physics step hurts through the game's health rules.
TEST_F(Movement, HardLandingInThePhysicsStepHurts) {
    struct Case {
        float velocity_z;  // before gravity
        int hp;
    } cases[] = {
        // After gravity these are falls of 0.7 and 2.0: (v + dt) / (dt + 1).
        {0.6953125f, 42},
        {2.015625f, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.velocity_z);
        TestServer fresh;
        fresh.make_flat_map(16, 16, 16, FLOOR);
        fresh.server.delta_time = DT;
        fresh.add_player({.id = 1, .team = 1, .position = {1.5f, 1.5f, ON_FLOOR_Z}});
        Player& p = fresh.add_player({.id = 0, .team = 0, .position = {5.5f, 5.0f, ON_FLOOR_Z}});
        p.airborne = 1;
        p.velocity = {0.2f, 0.0f, c.velocity_z};
        physics_step(fresh.server);
        EXPECT_EQ(p.airborne, 0);
        EXPECT_FLOAT_EQ(p.velocity.z, 0.0f);
        // Air friction comes first and the landing then halves the rest: 0.2 / 1.015625 * 0.5 is
        // about 0.0985.
        EXPECT_FLOAT_EQ(p.velocity.x, 0.2f / (DT + 1.0f) * 0.5f);
        if (c.hp == 0) {
            EXPECT_EQ(p.state, STATE_WAITING_RESPAWN);
            auto kills = fresh.sent_to(1, pkt::ID_KILL_ACTION);
            ASSERT_EQ(kills.size(), 1u);
            EXPECT_EQ(decode_packet<pkt::KillAction>(kills[0].bytes).kill_type, 4);
            // A deadly fall names the victim as its own killer, and player 1 is told of it.
            EXPECT_EQ(decode_packet<pkt::KillAction>(kills[0].bytes).killer_id, 0);
            continue;
        }
        EXPECT_EQ(p.hp, c.hp);
        auto health = fresh.sent_to(0, pkt::ID_SET_HEALTH);
        // The survivor gets a single health message with the new total, 100 - 58 = 42.
        ASSERT_EQ(health.size(), 1u);
        auto h = decode_packet<pkt::SetHealth>(health[0].bytes);
        EXPECT_EQ(h.hp, c.hp);
        EXPECT_EQ(h.kind, 0);
        EXPECT_EQ(h.source, (Vector3f{0, 0, 0}));
    }
}

TEST_F(Movement, HardLandingThroughTheWalkReturnsTheDamage) {
    Player& p = walker();
    p.airborne = 1;
    // After gravity this is a fall of 0.7: (0.6953125 + dt) / (dt + 1).
    p.velocity = {0.2f, 0.0f, 0.6953125f};
    EXPECT_EQ(walk(t, p), 58);
    EXPECT_EQ(p.airborne, 0);
    EXPECT_FLOAT_EQ(p.velocity.z, 0.0f);
    EXPECT_FLOAT_EQ(p.velocity.x, 0.2f / (DT + 1.0f) * 0.5f);
    EXPECT_EQ(p.hp, 100);
    // Walking alone neither changes health nor sends anything; that is left to the caller.
    EXPECT_TRUE(t.sent_to(0, pkt::ID_SET_HEALTH).empty());
}

TEST_F(Movement, LandingAtTheBottomOfTheWorldWades) {
    TestServer deep;
    deep.make_flat_map(8, 8, 64, 63);  // only the bottom (water) layer, which collides as the air above it
    deep.server.delta_time = DT;
    // The feet start at 63.99, within the bottom layer, and the first step carries them past 64,
    // the end of the map, which blocks. That landing sets wade.
    Player& p = deep.add_player({.id = 0, .position = {4.5f, 4.5f, 61.74f}});
    p.velocity = {0, 0, 0.1f};
    walk(deep, p);
    EXPECT_EQ(p.airborne, 0);
    EXPECT_EQ(p.wade, 1);
}

TEST(CellBlocks, MapEdgesAndTheBottomLayer) {
    TestServer t;
    t.make_flat_map(16, 16, 16, 16);  // all air
    const Map& m = t.server.match.map;
    float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        // The sides are decided before the height, so a point both beside and above the map blocks
        // although above alone is open. Huge values and NaN must be settled while still floats,
        // since converting them to an integer is undefined, and NaN fails every ordinary range
        // comparison.
        float x, y, z;
        bool blocks;
    } cases[] = {
        {"open air", 5.5f, 5.5f, 5.5f, false},         {"left of the map", -0.01f, 5.5f, 5.5f, true},
        {"right of the map", 16.0f, 5.5f, 5.5f, true}, {"before the map", 5.5f, -0.01f, 5.5f, true},
        {"behind the map", 5.5f, 16.0f, 5.5f, true},   {"sideways wins over above", -1.0f, 5.5f, -3.0f, true},
        {"above the map", 5.5f, 5.5f, -0.01f, false},  {"far above the map", 5.5f, 5.5f, -1e30f, false},
        {"below the map", 5.5f, 5.5f, 16.0f, true},    {"not a number", nan, 5.5f, 5.5f, true},
        {"z not a number", 5.5f, 5.5f, nan, true},     {"huge", 1e30f, 5.5f, 5.5f, true},
    };
    for (const auto& c : cases) EXPECT_EQ(cell_blocks(m, c.x, c.y, c.z), c.blocks) << c.name;

    // The bottom layer is tested as the one above it.
    map_set_block(t.server.match.map, 3, 3, 15, 0x0000ff);
    // Only layer 15 is filled, yet the lookup reads layer 14, which is still air.
    EXPECT_FALSE(cell_blocks(m, 3.5f, 3.5f, 15.5f));
    map_set_block(t.server.match.map, 3, 3, 14, 0x0000ff);
    EXPECT_TRUE(cell_blocks(m, 3.5f, 3.5f, 15.5f));
    EXPECT_TRUE(cell_blocks(m, 3.5f, 3.5f, 14.0f));
    EXPECT_FALSE(cell_blocks(m, 3.5f, 3.5f, 13.99f));
}

TEST_F(Movement, NoPlayerWalksOffTheMap) {
    Player& p = walker({0.5f, 5.0f, ON_FLOOR_Z});
    p.forward = {-1, 0, 0};
    for (int i = 0; i < 120; ++i) {
        p.up = 1;
        walk(t, p);
    }
    // The body starts 0.05 from the edge and pushes against it for 120 steps, nearly two seconds,
    // without its side crossing zero.
    EXPECT_GE(p.position.x - 0.45f, 0.0f);
    EXPECT_FLOAT_EQ(p.velocity.x, 0.0f);
}

TEST(PhysicsStep, MovesOnlyReadyPlayersAndReleasesLeftRecords) {
    TestServer t;
    t.make_flat_map(16, 16, 16, FLOOR);
    t.server.delta_time = DT;
    // These references are used after further players are added, so adding a player must not move
    // existing records.
    Player& ready = t.add_player({.id = 0, .position = {5.5f, 5.5f, 3.0f}});
    Player& dead = t.add_player({.id = 1, .state = STATE_WAITING_RESPAWN, .position = {7.5f, 5.5f, 3.0f}});
    dead.velocity = {0.1f, 0, 0};
    Player& gone = t.add_player({.id = 2, .state = STATE_LEFT});
    Player& gone_throwing = t.add_player({.id = 3, .state = STATE_LEFT});
    // Its thrown time is the current loop time, so the whole fuse is still ahead and the departed
    // thrower's record has to stay.
    Grenade flying;
    flying.active = 1;
    flying.fuse = 3.0f;
    flying.thrown_ns = t.server.loop_time_ns;
    gone_throwing.live_grenades.push_back(flying);
    Player& gone_refused = t.add_player({.id = 4, .state = STATE_LEFT});
    gone_refused.live_grenades.push_back(Grenade{});
    (void)gone;
    (void)gone_refused;

    physics_step(t.server);
    EXPECT_GT(ready.position.z, 3.0f);  // falling
    EXPECT_FLOAT_EQ(dead.position.x, 7.5f);
    EXPECT_FLOAT_EQ(dead.velocity.x, 0.1f);
    // Looked up by id, because the step has removed the record the earlier reference named.
    EXPECT_EQ(t.server.players.get(2), nullptr);
    EXPECT_NE(t.server.players.get(3), nullptr);
    // A grenade that never became active never explodes, so it keeps nothing alive.
    EXPECT_EQ(t.server.players.get(4), nullptr);
    EXPECT_NE(t.server.players.get(0), nullptr);
}

TEST(PhysicsStep, GrenadeIsReleasedWhenItsFuseRunsOutAndTheLingeringRecordWithIt) {
    TestServer t;
    t.make_flat_map(16, 16, 16, FLOOR);
    Player& gone = t.add_player({.id = 3, .state = STATE_LEFT});
    Player& thrower = t.add_player({.id = 4});
    Grenade g;
    g.active = 1;
    g.fuse = 2.5f;
    g.thrown_ns = t.server.loop_time_ns;
    gone.live_grenades.push_back(g);
    // The same grenade goes to a departed and a present player: both lose it when the fuse ends,
    // but only the departed one's record goes with it.
    thrower.live_grenades.push_back(g);
    thrower.live_grenades.push_back(Grenade{});  // refused throw: never flies

    // Grenades age by the loop clock, not by delta_time. At 2.4 of 2.5 seconds nothing may be
    // released yet.
    t.server.loop_time_ns += 2'400'000'000ull;
    physics_step(t.server);
    ASSERT_NE(t.server.players.get(3), nullptr);
    EXPECT_EQ(thrower.live_grenades.size(), 2u);

    // This brings the age to exactly 2.5 seconds, and reaching the fuse counts as running out.
    t.server.loop_time_ns += 100'000'000ull;
    physics_step(t.server);
    EXPECT_EQ(t.server.players.get(3), nullptr);  // its id is free again
    // The refused throw stays with its owner, untouched, until the owner leaves.
    ASSERT_EQ(thrower.live_grenades.size(), 1u);
    EXPECT_EQ(thrower.live_grenades[0].active, 0);
}

}  // namespace
