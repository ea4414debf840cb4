/*
 * Drives the server's combat code through a test server: hit reports from a shooter, the line of
 * sight, direct damage and kills, and the dropping of a carried intel. Hit tests deliver a packet
 * to on_hit, then read the players' fields and the packets captured for each client, so the
 * server's state and what the clients were told are both checked. Damage and Intel inherit the
 * scene that Hits sets up. A gun report uses up hits_allowed, so a test that sends several must
 * refill it or run weapon_step. z grows downward, so a smaller z is higher up.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fixture.h"
#include "game/combat.h"
#include "game/intel.h"
#include "game/weapon_table.h"
#include "game/weapons.h"
#include "protocol/packets.h"
#include "world/map.h"

namespace {

// Nanoseconds in a millisecond, as the test clock is advanced in nanoseconds: 50 * MS is 0.05 s.
constexpr uint64_t MS = 1'000'000ull;
// The z of the ground. It lies far below the players at z 5.5, so nothing but a block set by a
// test can stand between them.
constexpr int FLOOR = 30;
// Both points are block centres with the same y and z, so an aim along +x runs straight through
// the target, from block 10 to block 15.
const Vector3f SHOOTER_AT{10.5f, 10.5f, 5.5f};
const Vector3f TARGET_AT{15.5f, 10.5f, 5.5f};

// A shooter (id 0, team 0) aiming along +x at a target (id 1, team 1) five
// blocks ahead, in open air over a 32 x 32 x 32 map.
class Hits : public ::testing::Test {
  protected:
    void SetUp() override {
        t.make_flat_map(32, 32, 32, FLOOR);
        // The name matters to UnknownTargetIsLogged, which looks for it in the log line.
        Player& s = t.add_player({.id = 0, .team = 0, .name = "Shooter", .position = SHOOTER_AT});
        s.forward = {1, 0, 0};
        t.add_player({.id = 1, .team = 1, .name = "Target", .position = TARGET_AT});
        ready(shooter(), WEAPON_RIFLE, TOOL_WEAPON);
    }
    Player& shooter() { return t.player(0); }
    Player& target() { return t.player(1); }
    // Armed, with the trigger down and a fresh hit allowance.
    void ready(Player& p, uint32_t weapon, uint32_t tool) {
        // The weapon goes in before set_weapon_defaults, which is handed only the player and has
        // to find the weapon there.
        p.weapon = weapon;
        p.tool = tool;
        set_weapon_defaults(p);
        p.primary_fire = 1;
        // weapon_stats can give null for a weapon number it does not know; such a weapon gets no
        // hits at all.
        p.hits_allowed = weapon_stats(weapon) ? weapon_stats(weapon)->hits_per_pass : 0;
    }
    void hit(uint8_t target_id, uint8_t type) {
        t.deliver(on_hit, shooter(), pkt::HitPacket{.target_id = target_id, .hit_type = type});
    }
    std::vector<pkt::KillAction> kills_seen_by(uint8_t id) { return t.received<pkt::KillAction>(id); }
    TestServer t;
};

TEST_F(Hits, DamageTable) {
    // IGNORED equals full health, so a report without effect goes through the ordinary comparison
    // of hp. KILLED is negative and so cannot be mistaken for a health.
    constexpr int KILLED = -1, IGNORED = 100;
    // hp_after counts down from 100: a rifle hit of type 0 takes 49 and leaves 51. Type 4 leaves
    // 20 with each weapon listed, even the unknown 7, so its damage does not come from the
    // weapon's own figures. Types 5 and 255 lie past the known ones and do nothing.
    struct Case {
        uint32_t weapon;
        uint8_t hit_type;
        int hp_after;
        uint8_t kill_type;  // when killed
    } cases[] = {
        {WEAPON_RIFLE, 0, 51, 0},
        {WEAPON_RIFLE, 1, KILLED, 1},
        {WEAPON_RIFLE, 2, 67, 0},
        {WEAPON_RIFLE, 3, 67, 0},
        {WEAPON_RIFLE, 4, 20, 0},
        {WEAPON_RIFLE, 5, IGNORED, 0},
        {WEAPON_SMG, 0, 71, 0},
        {WEAPON_SMG, 1, 25, 0},
        {WEAPON_SMG, 2, 82, 0},
        {WEAPON_SMG, 3, 82, 0},
        {WEAPON_SMG, 4, 20, 0},
        {WEAPON_SMG, 255, IGNORED, 0},
        {WEAPON_SHOTGUN, 0, 73, 0},
        {WEAPON_SHOTGUN, 1, 63, 0},
        {WEAPON_SHOTGUN, 2, 84, 0},
        {WEAPON_SHOTGUN, 3, 84, 0},
        {WEAPON_SHOTGUN, 4, 20, 0},
        {7, 0, IGNORED, 0},
        {7, 4, 20, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "weapon " << c.weapon << " hit type " << int(c.hit_type));
        // A new server for each row, as health, allowance and captured packets would otherwise
        // carry over from the row before.
        TestServer fresh;
        fresh.make_flat_map(32, 32, 32, FLOOR);
        Player& s = fresh.add_player({.id = 0, .team = 0, .position = SHOOTER_AT});
        s.forward = {1, 0, 0};
        Player& target = fresh.add_player({.id = 1, .team = 1, .position = TARGET_AT});
        s.weapon = c.weapon;
        s.tool = TOOL_WEAPON;
        set_weapon_defaults(s);
        // Weapon 7 gets its rounds by hand, so that its ignored row is down to the weapon and not
        // to an empty clip.
        if (c.weapon > 2) s.clip_ammo = 5;
        s.primary_fire = 1;
        s.hits_allowed = 1;
        fresh.deliver(on_hit, s, pkt::HitPacket{.target_id = 1, .hit_type = c.hit_type});
        if (c.hp_after == KILLED) {
            EXPECT_EQ(target.alive, 0);
            auto kills = fresh.sent_to(1, pkt::ID_KILL_ACTION);
            // Stops the test here if there is no kill packet, because the next line reads the
            // first one.
            ASSERT_EQ(kills.size(), 1u);
            EXPECT_EQ(decode_packet<pkt::KillAction>(kills[0].bytes).kill_type, c.kill_type);
        } else {
            EXPECT_EQ(target.hp, c.hp_after);
            EXPECT_EQ(target.alive, 1);
        }
    }
}

// A rifle torso hit takes 49, so health goes from 100 to 51, then to 2, and the third accepted hit
// kills.
TEST_F(Hits, TorsoHitsSendHealthToTheTargetAndThenKill) {
    hit(1, 0);
    EXPECT_EQ(target().hp, 51);
    auto health = t.sent_to(1, pkt::ID_SET_HEALTH);
    ASSERT_EQ(health.size(), 1u);
    auto h = decode_packet<pkt::SetHealth>(health[0].bytes);
    EXPECT_EQ(h.hp, 51);
    EXPECT_EQ(h.kind, 1);
    // A gun hit gives the shooter's position as its source. SetHealthRules below covers damage
    // that brings a source of its own.
    EXPECT_EQ(h.source, SHOOTER_AT);
    EXPECT_TRUE(t.sent_to(0, pkt::ID_SET_HEALTH).empty());
    // The accepted report has used up the rifle's single hit.
    EXPECT_EQ(shooter().hits_allowed, 0);

    // No allowance left in this pass.
    hit(1, 0);
    EXPECT_EQ(target().hp, 51);

    for (int i = 0; i < 2; ++i) {
        // Refilled by hand instead of through weapon_step, so the clock need not move.
        shooter().hits_allowed = 1;
        hit(1, 0);
    }
    EXPECT_EQ(target().alive, 0);
    EXPECT_EQ(target().state, STATE_WAITING_RESPAWN);
    auto kills = kills_seen_by(0);
    ASSERT_EQ(kills.size(), 1u);
    EXPECT_EQ(kills[0].kill_type, 0);
    EXPECT_EQ(kills_seen_by(1).size(), 1u);
}

TEST_F(Hits, RifleHeadShotKillsAtOnceWhateverTheHealth) {
    // A fixed time, in seconds, so that death_time can be compared exactly below.
    t.clock->set_s(1'800'000'000);
    target().has_intel = 0;
    hit(1, 1);
    auto kills = kills_seen_by(1);
    ASSERT_EQ(kills.size(), 1u);
    EXPECT_EQ(kills[0].victim_id, 1);
    EXPECT_EQ(kills[0].killer_id, 0);
    EXPECT_EQ(kills[0].kill_type, 1);
    EXPECT_EQ(kills[0].respawn_delay, 5);
    EXPECT_EQ(kills_seen_by(0).size(), 1u);
    EXPECT_EQ(target().state, STATE_WAITING_RESPAWN);
    // The delay told to the clients is also kept on the victim.
    EXPECT_EQ(target().respawn_delay, 5);
    EXPECT_EQ(target().death_time, 1'800'000'000);
    EXPECT_EQ(target().deaths, 1u);
    EXPECT_EQ(shooter().kills, 1u);
    // A hit that kills is told by the kill packet alone, without a health packet of 0 before it.
    EXPECT_TRUE(t.sent_to(1, pkt::ID_SET_HEALTH).empty());
}

TEST_F(Hits, SpadeHitsNeedATenthOfASecondBetween) {
    ready(shooter(), WEAPON_RIFLE, TOOL_SPADE);
    hit(1, 4);
    EXPECT_EQ(target().hp, 20);
    // Back to full health, because a second blow of 80 on the remaining 20 would kill rather than
    // leave a health to compare.
    target().hp = 100;
    // Only 0.05 s after the first blow, so the next one must be refused. The spade's limit is this
    // wait, as hits_allowed is not refilled anywhere in the test.
    t.clock->advance_ns(50 * MS);
    hit(1, 4);
    EXPECT_EQ(target().hp, 100);
    t.clock->advance_ns(100 * MS);  // 0.15 s after the first
    hit(1, 4);
    EXPECT_EQ(target().hp, 20);
}

TEST_F(Hits, ShotgunAcceptsEightHitsPerPass) {
    ready(shooter(), WEAPON_SHOTGUN, TOOL_WEAPON);
    // Players 2 and 3 stand one block to either side of the aim, near enough to be hit without
    // turning the shooter.
    t.add_player({.id = 2, .team = 1, .position = {15.5f, 11.5f, 5.5f}});
    t.add_player({.id = 3, .team = 1, .position = {15.5f, 9.5f, 5.5f}});
    // Nine reports of 16 damage each. The eighth is the second one on player 3, who therefore ends
    // at 68 and not at 52.
    for (uint8_t id : {1, 1, 1, 2, 2, 2, 3, 3, 3}) hit(id, 2);
    EXPECT_EQ(t.player(1).hp, 100 - 3 * 16);
    EXPECT_EQ(t.player(2).hp, 100 - 3 * 16);
    EXPECT_EQ(t.player(3).hp, 100 - 2 * 16);  // the ninth report is ignored
    // The next pass refreshes the allowance.
    t.clock->advance_ns(10 * MS);
    weapon_step(t.server, shooter(), t.clock->now_ns());
    hit(3, 2);
    EXPECT_EQ(t.player(3).hp, 100 - 3 * 16);
}

// A fresh rifle duel on flat ground: the shooter at SHOOTER_AT aims along +x
// at the target at TARGET_AT, is firing and has one hit allowed; setup changes
// the scene, then one torso hit is reported and check looks at the result.
template <class Check>
void rifle_duel(void (*setup)(TestServer&), Check check) {
    TestServer t;
    t.make_flat_map(32, 32, 32, FLOOR);
    Player& s = t.add_player({.id = 0, .team = 0, .position = SHOOTER_AT});
    s.forward = {1, 0, 0};
    t.add_player({.id = 1, .team = 1, .position = TARGET_AT});
    // The weapon is left as add_player made it; the 51 expected in AcceptedEdgeCases is the
    // rifle's figure.
    s.tool = TOOL_WEAPON;
    set_weapon_defaults(s);
    s.primary_fire = 1;
    s.hits_allowed = 1;
    // setup runs after the defaults and the allowance are in place, so that nothing here
    // overwrites a case's change, such as an emptied clip.
    setup(t);
    t.deliver(on_hit, s, pkt::HitPacket{.target_id = 1, .hit_type = 0});
    check(t);
}

TEST_F(Hits, RejectedReports) {
    struct Case {
        const char* name;
        // A plain function pointer, so a case cannot capture anything and reaches the players
        // through the server it is given.
        void (*setup)(TestServer&);
    } cases[] = {
        {"team mate", [](TestServer& t) { t.player(1).team = 0; }},
        {"shooter sprints", [](TestServer& t) { t.player(0).sprint = 1; }},
        {"empty clip", [](TestServer& t) { t.player(0).clip_ammo = 0; }},
        {"trigger not down", [](TestServer& t) { t.player(0).primary_fire = 0; }},
        {"reloading", [](TestServer& t) { t.player(0).reloading = 1; }},
        {"no hits allowed", [](TestServer& t) { t.player(0).hits_allowed = 0; }},
        {"holding a block", [](TestServer& t) { t.player(0).tool = TOOL_BLOCK; }},
        {"dead shooter", [](TestServer& t) { t.player(0).alive = 0; }},
        {"dead target", [](TestServer& t) { t.player(1).alive = 0; }},
        {"shooter may not kill", [](TestServer& t) { t.player(0).can_kill = 0; }},
        {"killing switched off", [](TestServer& t) { t.server.match.global_kill_allowed = 0; }},
        {"target 6 blocks beside the aim",
         [](TestServer& t) {
             // Two blocks ahead and six to the side. AcceptedEdgeCases takes a target 4.9 to the
             // side at the same distance ahead, so the limit lies between the two.
             t.player(1).position = {12.5f, 16.5f, 5.5f};
         }},
        {"target 6 blocks above the aim",
         [](TestServer& t) {
             // Six blocks up is 5.5 - 6 = -0.5, which is also above the top of the map.
             t.player(1).position = {12.5f, 10.5f, -0.5f};
         }},
        {"target behind",
         [](TestServer& t) {
             // As far away as the usual target, but in the opposite direction, so distance alone
             // must not be enough.
             t.player(1).position = {5.5f, 10.5f, 5.5f};
         }},
        {"aiming straight down",
         [](TestServer& t) {
             // +z points at the ground.
             t.player(0).forward = {0, 0, 1};
         }},
        {"target position not a number",
         [](TestServer& t) { t.player(1).position.x = std::numeric_limits<float>::quiet_NaN(); }},
        {"wall at eye level and above",
         [](TestServer& t) {
             // Both layers have to be closed: the sight is tried at eye level, z 5, and again one
             // block up, z 4. With z 4 open the hit counts, as AcceptedEdgeCases shows.
             map_set_block(t.server.match.map, 12, 10, 5, 0x808080);
             map_set_block(t.server.match.map, 12, 10, 4, 0x808080);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rifle_duel(c.setup, [](TestServer& t) {
            EXPECT_EQ(t.player(1).hp, 100);
            // A refused report leaves no trace for either player: no health packet, no kill and no
            // answer to the shooter.
            EXPECT_TRUE(t.capture->sent.empty());
        });
    }
}

TEST_F(Hits, AcceptedEdgeCases) {
    struct Case {
        const char* name;
        void (*setup)(TestServer&);
    } cases[] = {
        {"team mate with team kills allowed",
         [](TestServer& t) {
             t.player(1).team = 0;
             // The permission belongs to the shooter, not to the victim. Without it this is the
             // "team mate" case of RejectedReports.
             t.player(0).can_team_kill = 1;
         }},
        {"target 4.9 blocks beside the aim",
         [](TestServer& t) {
             // 15.4 - 10.5 = 4.9 blocks off the line of aim.
             t.player(1).position = {12.5f, 15.4f, 5.5f};
         }},
        {"wall at eye level only: the sight one block up is clear",
         [](TestServer& t) { map_set_block(t.server.match.map, 12, 10, 5, 0x808080); }},
        {"wall beyond the target",
         [](TestServer& t) {
             // The same two layers as the wall that blocks in RejectedReports, but at x 17, past
             // the target in block 15. The sight is judged no farther than the target.
             map_set_block(t.server.match.map, 17, 10, 5, 0x808080);
             map_set_block(t.server.match.map, 17, 10, 4, 0x808080);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rifle_duel(c.setup, [](TestServer& t) { EXPECT_EQ(t.player(1).hp, 51); });
    }
}

TEST_F(Hits, UnknownTargetIsLogged) {
    // Empties the log, so that the search below sees what the report itself wrote.
    t.take_log();
    hit(9, 0);
    EXPECT_NE(t.take_log().find("WARNING: Player Shooter (#0) hit player who doesn't exist (#9)"), std::string::npos);
    // A report on an id that is not on the server costs the shooter nothing; the hit can still be
    // used on a real target.
    EXPECT_EQ(shooter().hits_allowed, 1);
}

// The reload starts with the trigger up, and the fire input one second later cancels it and sets
// reload_cancelled. The next report is swallowed and clears that flag, so the one after it lands.
TEST_F(Hits, ReportAfterACancelledReloadIsIgnoredOnce) {
    shooter().clip_ammo = 4;
    shooter().primary_fire = 0;
    t.deliver(on_weapon_reload, shooter(), pkt::WeaponReload{.player_id = 0, .clip = 4, .reserve = 50});
    t.clock->advance_ns(1000 * MS);
    t.deliver(on_weapon_input, shooter(), pkt::WeaponInput{.player_id = 0, .fire = 1});
    EXPECT_EQ(shooter().reload_cancelled, 1);
    t.deliver(on_weapon_input, shooter(), pkt::WeaponInput{.player_id = 0, .fire = 1});
    EXPECT_EQ(shooter().primary_fire, 1);
    hit(1, 0);
    EXPECT_EQ(target().hp, 100);
    EXPECT_EQ(shooter().reload_cancelled, 0);
    // Nothing refills the allowance between the two reports, so the ignored one cannot have used
    // it up.
    hit(1, 0);
    EXPECT_EQ(target().hp, 51);
}

// The shooter sees a kill, but the server books nothing: the victim stays alive and ready, and
// neither the death nor the kill is counted.
TEST_F(Hits, InvisibleVictimIsOnlyShownDying) {
    target().invisible = 1;
    hit(1, 1);
    EXPECT_EQ(kills_seen_by(0).size(), 1u);
    EXPECT_EQ(target().alive, 1);
    EXPECT_EQ(target().state, STATE_READY);
    EXPECT_EQ(target().deaths, 0u);
    EXPECT_EQ(shooter().kills, 0u);
}

// A mend: nothing stopped an armed spectator's reports, and three rifle hits
// killed a player with the kill credited to the spectator.
TEST_F(Hits, SpectatorsHurtNobody) {
    shooter().team = TEAM_SPECTATOR;
    for (int i = 0; i < 3; ++i) {
        // Three such hits would take a player from 100 past zero. The allowance is refilled and
        // 0.6 s pass each time, so that only the shooter's team can be the reason for the refusal.
        shooter().hits_allowed = 1;
        t.clock->advance_ns(600 * MS);
        hit(1, 0);
    }
    hit(1, 1);  // a head shot
    ready(shooter(), WEAPON_RIFLE, TOOL_SPADE);
    hit(1, 4);  // a spade blow
    EXPECT_EQ(target().hp, 100);
    EXPECT_EQ(target().alive, 1);
    EXPECT_EQ(shooter().kills, 0u);
    EXPECT_TRUE(t.capture->sent.empty());
    // The refusal is silent in the log too, unlike a report on an unknown player.
    EXPECT_EQ(t.take_log(), "");
}

// The arguments are a starting point, a direction of length 1 and a distance in blocks. Blocks set
// on t stay for the checks that follow, so the order of the checks matters.
TEST(LineOfSight, GridWalk) {
    TestServer t;
    t.make_flat_map(32, 32, 32, FLOOR);
    Vector3f eye{10.5f, 10.5f, 5.5f};
    EXPECT_FALSE(line_of_sight_blocked(t.server, eye, {1, 0, 0}, 5));
    map_set_block(t.server.match.map, 14, 10, 5, 0x808080);
    EXPECT_TRUE(line_of_sight_blocked(t.server, eye, {1, 0, 0}, 5));
    // A walk of 3 ends at x 13.5, still in block 13, while a walk of 5 reaches 15.5 and has to
    // cross block 14.
    EXPECT_FALSE(line_of_sight_blocked(t.server, eye, {1, 0, 0}, 3));  // stops short of it
    EXPECT_FALSE(line_of_sight_blocked(t.server, eye, {-1, 0, 0}, 5));
    // A diagonal walk meets a block on its line, not one beside it.
    Vector3f diagonal{0.70710677f, 0.70710677f, 0};
    map_set_block(t.server.match.map, 12, 14, 5, 0x808080);
    // The line keeps x equal to y, so it passes through (12, 12) but not through (12, 14).
    EXPECT_FALSE(line_of_sight_blocked(t.server, eye, diagonal, 7));
    map_set_block(t.server.match.map, 12, 12, 5, 0x808080);
    EXPECT_TRUE(line_of_sight_blocked(t.server, eye, diagonal, 7));
    // A slanted walk follows its line: it leaves the first column before it
    // drops a layer.
    TestServer slant;
    // Needs a map of its own, as the blocks already set on t could stop the walk.
    slant.make_flat_map(32, 32, 32, FLOOR);
    // The walk leaves column 10 after 0.5 / 0.8 = 0.625 blocks, when z is still below 6, so a
    // block two layers under the eye is not touched.
    map_set_block(slant.server.match.map, 10, 10, 7, 0x808080);
    EXPECT_FALSE(line_of_sight_blocked(slant.server, eye, {0.8f, 0, 0.6f}, 5));
    // Layer 7 is entered after 1.5 / 0.6 = 2.5 blocks, where x is 10.5 + 2 = 12.5, so this block
    // is on the line.
    map_set_block(slant.server.match.map, 12, 10, 7, 0x808080);
    EXPECT_TRUE(line_of_sight_blocked(slant.server, eye, {0.8f, 0, 0.6f}, 5));
    // Straight down into the floor.
    EXPECT_TRUE(line_of_sight_blocked(t.server, {5.5f, 5.5f, 20.5f}, {0, 0, 1}, 12));
    // The ground at z 30 is 9.5 blocks below the eye; a walk of 8 ends at 28.5, one of 12 goes
    // through it.
    EXPECT_FALSE(line_of_sight_blocked(t.server, {5.5f, 5.5f, 20.5f}, {0, 0, 1}, 8));
    // Below the map blocks; above it is passed over.
    EXPECT_TRUE(line_of_sight_blocked(t.server, {5.5f, 5.5f, 31.5f}, {0, 0, 1}, 3));
    EXPECT_FALSE(line_of_sight_blocked(t.server, {5.5f, 5.5f, -5.5f}, {0.6f, 0, -0.8f}, 5));
    // x and y wrap around the map edges.
    map_set_block(t.server.match.map, 1, 20, 5, 0x808080);
    // x runs from 30.5 to 34.5, and block 33 is block 1 again on a map 32 wide.
    EXPECT_TRUE(line_of_sight_blocked(t.server, {30.5f, 20.5f, 5.5f}, {1, 0, 0}, 4));
    // Absurd coordinates are taken as blocked rather than walked.
    float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(line_of_sight_blocked(t.server, {nan, 1, 1}, {1, 0, 0}, 4));
    EXPECT_TRUE(line_of_sight_blocked(t.server, {1e9f, 1, 1}, {1, 0, 0}, 4));
}

// These tests call set_health and kill_player directly, so the aim, sight and allowance checks of
// on_hit play no part.
class Damage : public Hits {};

TEST_F(Damage, SetHealthRules) {
    // Negative damage heals up to 100 without a notice.
    target().hp = 60;
    // 60 + 70 would be 130, so the result shows the cap at 100.
    set_health(t.server, shooter(), target(), {.amount = -70, .kind = DamageKind::FromPlayer});
    EXPECT_EQ(target().hp, 100);
    EXPECT_TRUE(t.sent_to(1).empty());

    // A source given (a grenade) is what the victim is told.
    const DamageDealt blast{
        .amount = 30, .kind = DamageKind::FromPlayer, .kill_type = KILL_GRENADE, .source = Vector3f{1, 2, 3}};
    set_health(t.server, shooter(), target(), blast);
    auto h = decode_packet<pkt::SetHealth>(t.sent_to(1, pkt::ID_SET_HEALTH).at(0).bytes);
    EXPECT_EQ(h.hp, 70);
    EXPECT_EQ(h.source, (Vector3f{1, 2, 3}));

    // An attacker who is no longer alive hurts nobody (a grenade after death).
    shooter().alive = 0;
    set_health(t.server, shooter(), target(), blast);
    EXPECT_EQ(target().hp, 70);
    shooter().alive = 1;

    // Spectators take no damage; nor do team mates without team kills.
    Player& spectator = t.add_player({.id = 2, .team = TEAM_SPECTATOR});
    set_health(t.server, shooter(), spectator, {.amount = 30, .kind = DamageKind::FromPlayer});
    EXPECT_EQ(spectator.hp, 100);
    Player& mate = t.add_player({.id = 3, .team = 0});
    set_health(t.server, shooter(), mate, {.amount = 30, .kind = DamageKind::FromPlayer});
    EXPECT_EQ(mate.hp, 100);
    // One's own fall counts even on one's own team.
    set_health(t.server, mate, mate, {.amount = 30, .kind = DamageKind::NoAttacker, .kill_type = KILL_FALL});
    EXPECT_EQ(mate.hp, 70);

    // Damage beyond the health kills with the given kill type.
    set_health(t.server, shooter(), target(),
               {.amount = 500, .kind = DamageKind::FromPlayer, .kill_type = KILL_GRENADE, .source = Vector3f{}});
    // Health stops at 0 and does not become 70 - 500.
    EXPECT_EQ(target().hp, 0);
    EXPECT_EQ(kills_seen_by(0).at(0).kill_type, KILL_GRENADE);
}

TEST_F(Damage, KillPlayerForms) {
    // Notify only: the others see it, the victim stays alive.
    kill_player(t.server, target(), target(), KILL_WEAPON, 5, true);
    EXPECT_EQ(kills_seen_by(0).size(), 1u);
    EXPECT_TRUE(kills_seen_by(1).empty());
    EXPECT_EQ(target().alive, 1);

    // Nobody took the announcement: nothing is booked.
    t.capture->refuse_all = true;
    kill_player(t.server, shooter(), target(), KILL_WEAPON, 5, false);
    EXPECT_EQ(target().alive, 1);
    EXPECT_EQ(target().deaths, 0u);
    // Sending has to work again before the next kill, which would otherwise not be booked either.
    t.capture->refuse_all = false;

    // A suicide counts a death but no kill; defaults of the weapon come back.
    target().clip_ammo = 1;
    kill_player(t.server, target(), target(), KILL_TEAM_CHANGE, 5, false);
    EXPECT_EQ(target().deaths, 1u);
    EXPECT_EQ(target().kills, 0u);
    EXPECT_EQ(target().clip_ammo, 10);
    // The dead cannot die again.
    kill_player(t.server, shooter(), target(), KILL_WEAPON, 5, false);
    EXPECT_EQ(target().deaths, 1u);
    EXPECT_EQ(shooter().kills, 0u);
}

// Covers drop_intel, both as reached through the carrier's death and as called directly.
class Intel : public Hits {
  protected:
    // Target (team 1) carries team 0's intel.
    void carry() {
        target().has_intel = 1;
        // The two arrays are indexed differently: intel_held by the team that owns the intel, here
        // 0, and intel_holder by the carrier's team, here 1, with the carrier's id as its value.
        t.server.match.intel_held[0] = 1;
        t.server.match.intel_holder[1] = 1;
    }
};

TEST_F(Intel, DroppedOnTheGroundBelowTheCarrier) {
    carry();
    target().position = {15.7f, 10.2f, 5.5f};
    // A block in the carrier's column, between him and the floor at 30, so the intel must land at
    // 20.
    map_set_block(t.server.match.map, 15, 10, 20, 0x808080);
    t.take_log();
    hit(1, 1);
    EXPECT_EQ(target().has_intel, 0);
    EXPECT_EQ(t.server.match.intel_held[0], 0);
    // 32 marks that nobody is carrying.
    EXPECT_EQ(t.server.match.intel_holder[1], 32);
    EXPECT_EQ(t.server.match.intel_position[0], (Vector3f{15, 10, 20}));
    auto drops = t.sent_to(0, pkt::ID_INTEL_DROP);
    ASSERT_EQ(drops.size(), 1u);
    auto d = decode_packet<pkt::IntelDrop>(drops[0].bytes);
    EXPECT_EQ(d.player_id, 1);
    // The packet keeps the carrier's exact x and y, while the server's own position above has them
    // cut to whole blocks.
    EXPECT_EQ(d.position, (Vector3f{15.7f, 10.2f, 20}));
    EXPECT_NE(t.take_log().find("INFO: Dropping intel at X: 15, Y: 10, Z: 20"), std::string::npos);
    // The kill came first.
    auto all = t.sent_to(0);
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[0].id(), pkt::ID_KILL_ACTION);
}

TEST_F(Intel, CarrierOutsideTheMapDropsAtHeightZero) {
    carry();
    target().position = {-3.5f, 40.0f, 5.5f};
    drop_intel(t.server, target());
    // The fraction is cut toward zero, so -3.5 becomes -3 and not -4. The column is not wrapped
    // around the map edge as it is for the line of sight; the height is simply 0.
    EXPECT_EQ(t.server.match.intel_position[0], (Vector3f{-3, 40, 0}));
    auto d = decode_packet<pkt::IntelDrop>(t.sent_to(1, pkt::ID_INTEL_DROP).at(0).bytes);
    EXPECT_EQ(d.position, (Vector3f{-3.5f, 40.0f, 0}));
}

TEST_F(Intel, BabelDropReturnsBothIntelsToTheMiddle) {
    t.server.match.game_mode = 2;
    carry();
    // The top of the middle column, which gives the z of 12 expected below. Where the carrier
    // stands plays no part.
    map_set_block(t.server.match.map, 16, 16, 12, 0x808080);
    drop_intel(t.server, target());
    Vector3f middle{16, 16, 12};
    EXPECT_EQ(t.server.match.intel_position[0], middle);
    EXPECT_EQ(t.server.match.intel_position[1], middle);
    EXPECT_EQ(decode_packet<pkt::IntelDrop>(t.sent_to(1, pkt::ID_INTEL_DROP).at(0).bytes).position, middle);
    // The carrier's own team's object is moved there first, seen by everyone.
    auto moved = t.sent_to(0);
    // Exactly two packets: the move of team 1's object, then the drop of the carried one.
    ASSERT_EQ(moved.size(), 2u);
    auto m = decode_packet<pkt::MoveObject>(moved[0].bytes);
    EXPECT_EQ(m.object_id, 1);
    EXPECT_EQ(m.team, 1);
    EXPECT_EQ(m.position, middle);
    EXPECT_EQ(moved[1].id(), pkt::ID_INTEL_DROP);
}

TEST_F(Intel, NothingToDropUnlessTheIntelIsHeld) {
    // The player's flag and the match's record disagree here. The match's record decides, and the
    // player's flag is left as it was.
    target().has_intel = 1;
    t.server.match.intel_held[0] = 0;
    drop_intel(t.server, target());
    EXPECT_EQ(target().has_intel, 1);
    EXPECT_TRUE(t.capture->sent.empty());
}

}  // namespace
