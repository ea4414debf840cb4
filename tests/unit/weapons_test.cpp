/*
 * Checks how the server handles weapon input, reloads, tool and weapon changes, and grenade
 * throws. A test hands a packet to its handler through TestServer, moves the test clock by hand
 * and runs weapon_step where time has to take effect. Results are read from the player's fields
 * and from the packets captured per recipient: player 1 shows what is relayed to others, player 0
 * what the shooter itself is told. Captured packets pile up until clear_sent, so a later count can
 * include earlier steps of the same test. The Grenades fixture builds on Weapons and adds the
 * throw.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fixture.h"
#include "game/weapon_table.h"
#include "game/weapons.h"
#include "protocol/packets.h"

namespace {

// Nanoseconds in a millisecond. The clock and the _ns fields count nanoseconds, while the tests
// mostly think in milliseconds.
constexpr uint64_t MS = 1'000'000ull;

// A ready shooter (id 0) holding its weapon, and an onlooker (id 1).
class Weapons : public ::testing::Test {
  protected:
    // Player 0 is added inside the shooter() call; arm then gives it a rifle with 10 rounds and 50
    // in reserve, the starting point the counts below rely on.
    void SetUp() override {
        t.make_flat_map(64, 64, 64, 60);
        arm(shooter(), WEAPON_RIFLE);
        t.add_player({.id = 1, .team = 1, .position = {40, 30, 50}});
    }
    // Adds player 0 on the first call and returns that same player afterwards, so a change made
    // through one call is seen by the next.
    Player& shooter() {
        if (!t.server.players.get(0)) t.add_player({.id = 0, .team = 0, .position = {30, 30, 50}});
        return t.player(0);
    }
    // The weapon is set first because set_weapon_defaults picks the ammunition by it. A test that
    // wants another clip has to set it after this call, or the defaults overwrite it.
    void arm(Player& p, uint32_t weapon) {
        p.weapon = weapon;
        p.tool = TOOL_WEAPON;
        set_weapon_defaults(p);
    }
    // Bit 1 is the primary button and bit 2 the secondary, so 3 presses both and 0 releases both.
    void fire(uint8_t bits) { t.deliver(on_weapon_input, shooter(), pkt::WeaponInput{.player_id = 0, .fire = bits}); }
    // Sends the true clip but a reserve of 77, which matches no real reserve in these tests. A
    // relayed 77 can therefore have come only from the client's packet, not from the server's own
    // count.
    void reload() {
        Player& p = shooter();
        t.deliver(on_weapon_reload, p, pkt::WeaponReload{.player_id = 0, .clip = p.clip_ammo, .reserve = 77});
    }
    // Runs one server pass at the current time. Moving the clock does not touch the player, so a
    // held trigger or a running reload needs a step after advance_ms.
    void step() { weapon_step(t.server, shooter(), t.clock->now_ns()); }
    void advance_ms(uint64_t ms) { t.clock->advance_ns(ms * MS); }
    std::vector<pkt::WeaponInput> relayed_inputs() { return t.received<pkt::WeaponInput>(1); }
    std::vector<pkt::WeaponReload> reloads_to(uint8_t id) { return t.received<pkt::WeaponReload>(id); }
    TestServer t;
};

TEST(WeaponDefaults, TableOfClipsAndReserves) {
    struct Case {
        uint32_t weapon;
        uint8_t clip, reserve;
    } cases[] = {{WEAPON_RIFLE, 10, 50}, {WEAPON_SMG, 30, 120}, {WEAPON_SHOTGUN, 6, 48}};
    for (const auto& c : cases) {
        Player p;
        p.weapon = c.weapon;
        set_weapon_defaults(p);
        EXPECT_EQ(p.clip_ammo, c.clip);
        EXPECT_EQ(p.clip_size, c.clip);
        EXPECT_EQ(p.reserve_ammo, c.reserve);
        EXPECT_EQ(p.reserve_size, c.reserve);
    }
    // Weapon 7 is not in the table: the clip of 3 has to survive the call and the clip size stays
    // 0.
    Player other;
    other.weapon = 7;
    other.clip_ammo = 3;
    set_weapon_defaults(other);
    EXPECT_EQ(other.clip_ammo, 3);
    EXPECT_EQ(other.clip_size, 0u);
}

// The rifle's wait of 0.5 s runs from the last shot that counted. Presses at 0 and 500 ms take a
// round (10, 9, 8) and the one at 300 ms does not. If the refused press restarted the wait, the
// third would come only 200 ms into it and the clip would stay at 9.
TEST_F(Weapons, RiflePressesFasterThanItFiresTakeNoRound) {
    fire(1);
    fire(0);
    advance_ms(300);
    fire(1);
    fire(0);
    EXPECT_EQ(shooter().clip_ammo, 9);
    advance_ms(200);  // 0.5 s after the first shot
    fire(1);
    fire(0);
    EXPECT_EQ(shooter().clip_ammo, 8);
    // Every press and release is relayed, counted or not.
    auto relayed = relayed_inputs();
    ASSERT_EQ(relayed.size(), 6u);
    EXPECT_EQ(relayed[0].fire, 1);
    EXPECT_EQ(relayed[1].fire, 0);
    EXPECT_EQ(relayed[2].fire, 1);
    // The shooter does not get its own input back.
    EXPECT_TRUE(t.sent_to(0, pkt::ID_WEAPON_INPUT).empty());
}

// The press takes the first round at once, 30 to 29. No further packet arrives after that, so the
// remaining shots come from weapon_step alone: 100 passes of 10 ms make 1000 ms, ten intervals, 29
// to 19.
TEST_F(Weapons, HeldSmgTriggerFiresOnTheServersClock) {
    arm(shooter(), WEAPON_SMG);
    fire(1);
    EXPECT_EQ(shooter().clip_ammo, 29);
    for (int i = 0; i < 100; ++i) {
        advance_ms(10);
        step();
    }
    // One round every 0.1 s: ten more in the second that followed.
    EXPECT_EQ(shooter().clip_ammo, 19);
    EXPECT_EQ(shooter().primary_fire, 1);
}

// Of the two rounds the press takes one and the pass 100 ms later the last. The client has sent no
// release, so the server clears the button itself and relays a fire of 0; without it the onlooker
// would go on seeing a held trigger.
TEST_F(Weapons, FireInputDropsToZeroWhenTheClipRunsDry) {
    arm(shooter(), WEAPON_SMG);
    shooter().clip_ammo = 2;
    fire(1);
    advance_ms(100);
    step();
    EXPECT_EQ(shooter().clip_ammo, 0);
    EXPECT_EQ(shooter().primary_fire, 0);
    auto relayed = relayed_inputs();
    ASSERT_EQ(relayed.size(), 2u);
    EXPECT_EQ(relayed[0].fire, 1);
    EXPECT_EQ(relayed[1].fire, 0);

    // The last round taken by a press also clears the buttons at once.
    t.clear_sent();
    shooter().clip_ammo = 1;
    // Lets the SMG's 0.1 s interval pass, so that the next press counts and really takes the last
    // round.
    advance_ms(100);
    fire(3);
    EXPECT_EQ(shooter().clip_ammo, 0);
    EXPECT_EQ(shooter().primary_fire, 0);
    EXPECT_EQ(shooter().secondary_fire, 0);
    relayed = relayed_inputs();
    ASSERT_EQ(relayed.size(), 2u);
    EXPECT_EQ(relayed[0].fire, 3);
    EXPECT_EQ(relayed[1].fire, 0);
    // An empty clip relays nothing more.
    fire(1);
    EXPECT_EQ(relayed_inputs().size(), 2u);
}

// The press is turned into a release before it is stored and relayed: the client sent 1, the
// onlooker receives 0 and no round is taken.
TEST_F(Weapons, SprintingPlayerIsRelayedAsNotFiring) {
    shooter().sprint = 1;
    fire(1);
    EXPECT_EQ(shooter().clip_ammo, 10);
    EXPECT_EQ(shooter().primary_fire, 0);
    auto relayed = relayed_inputs();
    ASSERT_EQ(relayed.size(), 1u);
    EXPECT_EQ(relayed[0].fire, 0);
}

// A wrong player id in the packet is logged but does not stop the shot, which goes to the sender:
// player 0 drops from 10 to 9. The sender's state still decides, as the second half shows.
TEST_F(Weapons, ForeignIdWarnsAndStillNeedsAReadyPlayer) {
    t.deliver(on_weapon_input, shooter(), pkt::WeaponInput{.player_id = 9, .fire = 1});
    EXPECT_NE(t.take_log().find("Assigned ID: 0 doesnt match sent ID: 9 in weapon input packet"), std::string::npos);
    EXPECT_EQ(shooter().clip_ammo, 9);
    fire(0);
    shooter().state = STATE_WAITING_RESPAWN;
    // Longer than the rifle's 0.5 s, so it is the waiting state and not the firing interval that
    // holds this shot back.
    advance_ms(600);
    t.deliver(on_weapon_input, shooter(), pkt::WeaponInput{.player_id = 9, .fire = 1});
    EXPECT_EQ(shooter().clip_ammo, 9);
}

// With these tools the secondary button records something instead of firing. The block tool stores
// the player's position as the start of a line, the spade stores the time, which on_grenade later
// uses to refuse a throw too soon after a dig. Neither input is relayed.
TEST_F(Weapons, SecondaryFireWithBlockOrSpade) {
    shooter().tool = TOOL_BLOCK;
    shooter().position = {31, 32, 33};
    fire(2);
    EXPECT_EQ(shooter().line_start, (Vector3f{31, 32, 33}));
    shooter().tool = TOOL_SPADE;
    fire(2);
    EXPECT_EQ(shooter().spade_secondary_ns, t.clock->now_ns());
    EXPECT_TRUE(relayed_inputs().empty());
    EXPECT_EQ(shooter().clip_ammo, 10);
}

// A reload moves the smaller of the free room and the reserve. From 3/5 there is room for 7 but
// only 5 are left, giving 8/0; from 3/50 it moves 7, giving 10/43; from 0/50 it moves 10, giving
// 10/40. The rows share one player, so each has to end with the reload finished before the next
// can start.
TEST_F(Weapons, RifleReloadTakesTwoAndAHalfSeconds) {
    struct Case {
        uint8_t clip, reserve, clip_after, reserve_after;
    } cases[] = {{3, 5, 8, 0}, {3, 50, 10, 43}, {0, 50, 10, 40}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << int(c.clip) << "/" << int(c.reserve));
        t.clear_sent();
        shooter().clip_ammo = c.clip;
        shooter().reserve_ammo = c.reserve;
        reload();
        EXPECT_EQ(shooter().reloading, 1);
        // The others see the counts the client sent.
        auto others = reloads_to(1);
        ASSERT_EQ(others.size(), 1u);
        EXPECT_EQ(others[0].reserve, 77);

        // One millisecond short of 2500 nothing may have changed; the next one completes the
        // reload.
        advance_ms(2499);
        step();
        EXPECT_EQ(shooter().clip_ammo, c.clip);
        EXPECT_EQ(shooter().reloading, 1);
        advance_ms(1);
        step();
        EXPECT_EQ(shooter().clip_ammo, c.clip_after);
        EXPECT_EQ(shooter().reserve_ammo, c.reserve_after);
        EXPECT_EQ(shooter().reloading, 0);
        // The reloading player hears nothing at the start and gets a single packet at the end,
        // with the server's counts in place of the 77 it sent.
        auto mine = reloads_to(0);
        ASSERT_EQ(mine.size(), 1u);
        EXPECT_EQ(mine[0].clip, c.clip_after);
        EXPECT_EQ(mine[0].reserve, c.reserve_after);
    }
}

TEST_F(Weapons, ReloadIsIgnoredWithAnEmptyReserveOrWhileReloading) {
    shooter().reserve_ammo = 0;
    // Set by hand so that the clearing below is visible even though the reload itself is refused.
    shooter().primary_fire = 1;
    reload();
    EXPECT_EQ(shooter().reloading, 0);
    EXPECT_EQ(shooter().primary_fire, 0);  // the buttons are cleared all the same
    EXPECT_TRUE(reloads_to(1).empty());

    shooter().reserve_ammo = 50;
    reload();
    uint64_t started = shooter().reload_start_ns;
    advance_ms(1000);
    reload();
    // A second request must not restart the timer, or repeated requests would put the end of the
    // reload off. It is not relayed either, so the onlooker still has one packet.
    EXPECT_EQ(shooter().reload_start_ns, started);
    EXPECT_EQ(reloads_to(1).size(), 1u);
}

// Each shell is its own half-second load with its own packet to the shooter. From 2 it takes four
// shells to reach 6, which leaves 48 - 4 = 44 in reserve.
TEST_F(Weapons, ShotgunLoadsOneShellEveryHalfSecondUpToSix) {
    arm(shooter(), WEAPON_SHOTGUN);
    shooter().clip_ammo = 2;
    reload();
    advance_ms(499);
    step();
    EXPECT_EQ(shooter().clip_ammo, 2);
    advance_ms(1);
    step();
    EXPECT_EQ(shooter().clip_ammo, 3);
    // Three of these passes fill the clip from 3 to 6. The fourth is one too many on purpose: it
    // must load nothing and send nothing.
    for (int i = 0; i < 4; ++i) {
        advance_ms(500);
        step();
    }
    EXPECT_EQ(shooter().clip_ammo, 6);
    EXPECT_EQ(shooter().reserve_ammo, 44);
    EXPECT_EQ(shooter().reloading, 0);
    EXPECT_EQ(reloads_to(0).size(), 4u);
}

// The press only ends the reload. It takes no round and leaves the button up, and the shooter is
// sent the server's true counts, 4 and 50, so that its display does not run ahead.
TEST_F(Weapons, FiringDuringARifleReloadCancelsIt) {
    shooter().clip_ammo = 4;
    reload();
    advance_ms(1000);
    fire(1);
    EXPECT_EQ(shooter().reloading, 0);
    EXPECT_EQ(shooter().reload_cancelled, 1);
    EXPECT_EQ(shooter().primary_fire, 0);
    EXPECT_EQ(shooter().clip_ammo, 4);
    auto mine = reloads_to(0);
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].clip, 4);
    EXPECT_EQ(mine[0].reserve, 50);
    // 3000 ms after the request, past the 2500 a reload needs: a cancelled one must not finish
    // late.
    advance_ms(2000);
    step();
    EXPECT_EQ(shooter().clip_ammo, 4);
}

TEST_F(Weapons, SprintingDuringAReloadCancelsIt) {
    shooter().clip_ammo = 4;
    reload();
    shooter().sprint = 1;
    // An input with no button pressed is enough for the server to notice the sprint and cancel.
    fire(0);
    EXPECT_EQ(shooter().reloading, 0);
    EXPECT_EQ(shooter().reload_cancelled, 1);
}

// The shotgun may fire between shells, so here the press does take a round, 2 to 1, and the
// cancelled flag stays 0. No step ran during the 1100 ms, which is why no shell was added before
// the shot.
TEST_F(Weapons, FiringTheShotgunStopsLoadingWithoutCancelling) {
    arm(shooter(), WEAPON_SHOTGUN);
    shooter().clip_ammo = 2;
    reload();
    advance_ms(1100);
    fire(1);
    EXPECT_EQ(shooter().reloading, 0);
    EXPECT_EQ(shooter().reload_cancelled, 0);
    EXPECT_EQ(shooter().clip_ammo, 1);
}

// Changing the tool ends the reload for good, with one correcting packet to the owner, and the
// change itself is relayed to the others.
TEST_F(Weapons, PuttingTheWeaponAwayCancelsTheReload) {
    shooter().clip_ammo = 4;
    reload();
    t.deliver(on_set_tool, shooter(), pkt::SetTool{.player_id = 0, .tool = TOOL_SPADE});
    EXPECT_EQ(shooter().reloading, 0);
    EXPECT_EQ(shooter().tool, uint32_t(TOOL_SPADE));
    EXPECT_EQ(reloads_to(0).size(), 1u);
    auto tools = t.sent_to(1, pkt::ID_SET_TOOL);
    ASSERT_EQ(tools.size(), 1u);
    EXPECT_EQ(decode_packet<pkt::SetTool>(tools[0].bytes).tool, TOOL_SPADE);
    EXPECT_EQ(decode_packet<pkt::SetTool>(tools[0].bytes).player_id, 0);
    // Back to the weapon: the reload does not resume.
    t.deliver(on_set_tool, shooter(), pkt::SetTool{.player_id = 0, .tool = TOOL_WEAPON});
    advance_ms(3000);
    step();
    EXPECT_EQ(shooter().clip_ammo, 4);
    // The same tool again changes and sends nothing.
    t.clear_sent();
    t.deliver(on_set_tool, shooter(), pkt::SetTool{.player_id = 0, .tool = TOOL_WEAPON});
    EXPECT_TRUE(t.capture->sent.empty());
}

// Covers how weapon_step sets the number of hits a shot may still score: 1 for the rifle, 8 for
// the shotgun. Without a recent spade hit any time after the shot will do, even 1 ns, but not the
// same instant. After a spade hit the shot must be older: the limit lies between 496 and 497 ms
// for a hit 200 ms ago and between 396 and 397 ms for one 600 ms ago. At 999 ms even a shot 100 s
// old fails; from 1 s on the spade hit no longer counts.
TEST_F(Weapons, HitAllowanceFollowsTheLastShotAndSpadeHit) {
    constexpr uint64_t NEVER = ~0ull;
    struct Case {
        const char* name;
        uint32_t weapon;
        // Mind the units: the spade hit is given in milliseconds, the shot in nanoseconds, so that
        // a row can ask for a gap of 1 ns.
        uint64_t since_melee_ms, since_shot_ns;
        uint8_t allowed;
    } cases[] = {
        {"no spade hit, same pass as the shot", WEAPON_RIFLE, NEVER, 0, 0},
        {"no spade hit, a moment later", WEAPON_RIFLE, NEVER, 1, 1},
        {"shotgun", WEAPON_SHOTGUN, NEVER, 1, 8},
        {"spade hit 0.2 s ago, shot 0.496 s ago", WEAPON_RIFLE, 200, 496 * MS, 0},
        {"spade hit 0.2 s ago, shot 0.497 s ago", WEAPON_RIFLE, 200, 497 * MS, 1},
        {"spade hit 0.6 s ago, shot 0.396 s ago", WEAPON_RIFLE, 600, 396 * MS, 0},
        {"spade hit 0.6 s ago, shot 0.397 s ago", WEAPON_RIFLE, 600, 397 * MS, 1},
        {"spade hit 0.999 s ago: the threshold wraps", WEAPON_RIFLE, 999, 100'000 * MS, 0},
        {"spade hit 1 s ago", WEAPON_RIFLE, 1000, 1, 1},
        {"unknown weapon", 5, NEVER, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Player& p = shooter();
        uint64_t now = t.clock->now_ns();
        p.weapon = c.weapon;
        // The unknown weapon starts from 4, so its expected 0 proves that the step writes the
        // field. The other rows start from 0, so a 1 or an 8 can only come from the step.
        p.hits_allowed = c.weapon == 5 ? 4 : 0;
        // A time of 0 stands for no spade hit at all.
        p.last_melee_ns = c.since_melee_ms == NEVER ? 0 : now - c.since_melee_ms * MS;
        p.last_shot_ns = now - c.since_shot_ns;
        weapon_step(t.server, p, now);
        EXPECT_EQ(p.hits_allowed, c.allowed);
    }
}

// The change takes effect through a death: the new weapon's full ammunition is there at once, but
// the player has to respawn. The others see a kill with the player as both killer and victim,
// which adds to the deaths and not to the kills.
TEST_F(Weapons, ChangingWeaponKillsAndWaitsForRespawn) {
    t.deliver(on_change_weapon, shooter(), pkt::ChangeWeapon{.player_id = 0, .weapon = WEAPON_SHOTGUN});
    EXPECT_EQ(shooter().weapon, uint32_t(WEAPON_SHOTGUN));
    EXPECT_EQ(shooter().state, STATE_WAITING_RESPAWN);
    EXPECT_EQ(shooter().alive, 0);
    EXPECT_EQ(shooter().clip_ammo, 6);
    EXPECT_EQ(shooter().reserve_ammo, 48);
    auto kills = t.sent_to(1, pkt::ID_KILL_ACTION);
    ASSERT_EQ(kills.size(), 1u);
    auto k = decode_packet<pkt::KillAction>(kills[0].bytes);
    EXPECT_EQ(k.victim_id, 0);
    EXPECT_EQ(k.killer_id, 0);
    EXPECT_EQ(k.kill_type, 6);
    EXPECT_EQ(k.respawn_delay, 5);
    EXPECT_EQ(shooter().kills, 0u);
    EXPECT_EQ(shooter().deaths, 1u);

    // The same weapon again does nothing at all.
    t.clear_sent();
    t.deliver(on_change_weapon, shooter(), pkt::ChangeWeapon{.player_id = 0, .weapon = WEAPON_SHOTGUN});
    EXPECT_TRUE(t.capture->sent.empty());
}

// A player still in the middle of joining just gets the new weapon. Moving it to the respawn wait,
// as for a living player, would jump over the rest of the join, and there is nobody in the world
// to kill.
TEST_F(Weapons, ChangingWeaponBeforeJoiningDoesNotSkipTheJoin) {
    Player& p = t.add_player({.id = 2, .state = STATE_GAME_STATE_SENT});
    t.deliver(on_change_weapon, p, pkt::ChangeWeapon{.player_id = 2, .weapon = WEAPON_SMG});
    EXPECT_EQ(p.weapon, uint32_t(WEAPON_SMG));
    EXPECT_EQ(p.state, STATE_GAME_STATE_SENT);
    EXPECT_TRUE(t.sent_to(1, pkt::ID_KILL_ACTION).empty());
}

// Two counted shots in a row with exactly the same aim raise the warning. It reaches the guard,
// but not the trusted player or the ordinary one.
TEST_F(Weapons, NoRecoilWarningGoesToStaff) {
    Player& guard = t.add_player({.id = 2, .team = 1});
    guard.permissions = 1u << ROLE_GUARD;
    Player& trusted = t.add_player({.id = 3, .team = 1});
    trusted.permissions = 1u << ROLE_TRUSTED;
    shooter().forward = {0.6f, 0.8f, 0};
    fire(1);  // the first shot has nothing to compare with
    EXPECT_TRUE(t.sent_to(2, pkt::ID_CHAT_MESSAGE).empty());
    fire(0);
    // Waits out the rifle's interval, so that this press counts as a shot and its aim is compared.
    advance_ms(500);
    fire(1);
    auto warned = t.sent_to(2, pkt::ID_CHAT_MESSAGE);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(decode_packet<pkt::ChatMessage>(warned[0].bytes).text.value, "WARNING. Player 0 may be using no recoil");
    EXPECT_TRUE(t.sent_to(3, pkt::ID_CHAT_MESSAGE).empty());
    EXPECT_TRUE(t.sent_to(1, pkt::ID_CHAT_MESSAGE).empty());
    // A moved aim is fine.
    fire(0);
    advance_ms(500);
    shooter().forward = {0.8f, 0.6f, 0};
    fire(1);
    // Still the one warning from before, as nothing was cleared in between.
    EXPECT_EQ(t.sent_to(2, pkt::ID_CHAT_MESSAGE).size(), 1u);
}

// Swaps the shooter's weapon for a grenade and lets 5 s pass first, longer than both waits tested
// here: the one between two throws and the second after a spade dig.
class Grenades : public Weapons {
  protected:
    void SetUp() override {
        Weapons::SetUp();
        shooter().tool = TOOL_GRENADE;
        advance_ms(5000);
    }
    // The defaults make a throw that is accepted from the shooter's starting place, so a test
    // names only what it wants to vary.
    void toss(Vector3f position = {30, 30, 49}, Vector3f velocity = {0.5f, 0, 0}, float fuse = 2.5f) {
        t.deliver(on_grenade, shooter(),
                  pkt::GrenadePacket{.player_id = 0, .fuse = fuse, .position = position, .velocity = velocity});
    }
    std::vector<pkt::GrenadePacket> relayed() { return t.received<pkt::GrenadePacket>(1); }
};

// An accepted throw takes one of the three grenades, is stored on the thrower with its time, and
// goes out to the others but not back to the thrower.
TEST_F(Grenades, AcceptedThrowIsActiveAndRelayed) {
    toss({30, 30, 49}, {0.5f, 0, -0.5f}, 2.5f);
    ASSERT_EQ(shooter().live_grenades.size(), 1u);
    const Grenade& g = shooter().live_grenades[0];
    EXPECT_EQ(g.active, 1);
    EXPECT_FLOAT_EQ(g.fuse, 2.5f);
    EXPECT_EQ(g.thrown_ns, t.clock->now_ns());
    EXPECT_EQ(shooter().grenades, 2);
    auto r = relayed();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].player_id, 0);
    EXPECT_EQ(r[0].position, (Vector3f{30, 30, 49}));
    EXPECT_EQ(r[0].velocity, (Vector3f{0.5f, 0, -0.5f}));
    EXPECT_TRUE(t.sent_to(0, pkt::ID_GRENADE_PACKET).empty());
}

TEST_F(Grenades, FuseIsAtMostThreeSeconds) {
    // A fuse that is not a number compares false with everything, so it needs the limit applied on
    // purpose and ends as 3. Zero is a valid fuse and stays. The three rows use up exactly the
    // three grenades a player starts with; another row would need a refill.
    struct Case {
        float sent, kept;
    } cases[] = {{10.0f, 3.0f}, {std::numeric_limits<float>::quiet_NaN(), 3.0f}, {0.0f, 0.0f}};
    for (const auto& c : cases) {
        advance_ms(600);
        toss({30, 30, 49}, {0, 0, 0}, c.sent);
        EXPECT_FLOAT_EQ(shooter().live_grenades.back().fuse, c.kept);
        EXPECT_FLOAT_EQ(relayed().back().fuse, c.kept);
    }
}

// The limit applies to the speed relative to the thrower. At rest, 10 is cut to 2. The onlooker
// must receive the limited value too, or its grenade would fly differently from the server's.
TEST_F(Grenades, VelocityIsLimitedToTwoAboveTheThrowers) {
    toss({30, 30, 49}, {10, 0, 0});
    EXPECT_EQ(shooter().live_grenades.back().velocity, (Vector3f{2, 0, 0}));
    EXPECT_EQ(relayed().back().velocity, (Vector3f{2, 0, 0}));

    advance_ms(600);
    shooter().velocity = {0.5f, 0, 0};
    // Less the thrower's (0.5, 0, 0) this is (0, 0, 4), cut to (0, 0, 2); adding the thrower's
    // velocity back gives (0.5, 0, 2).
    toss({30, 30, 49}, {0.5f, 0, 4});
    EXPECT_EQ(shooter().live_grenades.back().velocity, (Vector3f{0.5f, 0, 2}));
}

// One reason for refusal at a time: too soon, recent dig, sprinting, none left. The 600 ms before
// each later throw rules out the wait between throws. A refused throw costs no grenade, so the
// count stays at the 2 left by the first.
TEST_F(Grenades, RefusedThrowsAreSilent) {
    toss();
    advance_ms(400);
    toss();  // 0.4 s after the previous one
    EXPECT_EQ(shooter().grenades, 2);

    advance_ms(600);
    // One millisecond inside the second. By the sprint case the dig is 1599 ms old and no longer
    // plays a part.
    shooter().spade_secondary_ns = t.clock->now_ns() - 999 * MS;
    toss();  // within a second of a spade dig
    EXPECT_EQ(shooter().grenades, 2);

    advance_ms(600);
    shooter().sprint = 1;
    toss();
    EXPECT_EQ(shooter().grenades, 2);
    shooter().sprint = 0;

    advance_ms(600);
    shooter().grenades = 0;
    toss();
    EXPECT_EQ(shooter().live_grenades.size(), 1u);
    EXPECT_EQ(relayed().size(), 1u);
    EXPECT_TRUE(t.sent_to(0, pkt::ID_CHAT_MESSAGE).empty());
}

// The team is checked before the tool, so a spectator causes no message, log line or loss of a
// grenade. The admin is there to receive the staff notice if one were sent.
TEST_F(Grenades, SpectatorsThrowNothingAndHearNothing) {
    Player& admin = t.add_player({.id = 2, .team = 1});
    admin.permissions = 1u << ROLE_ADMIN;
    shooter().team = TEAM_SPECTATOR;
    t.take_log();
    toss();
    shooter().tool = TOOL_SPADE;  // not even the wrong-tool notice
    advance_ms(600);
    toss();
    EXPECT_TRUE(shooter().live_grenades.empty());
    EXPECT_EQ(shooter().grenades, 3);
    EXPECT_TRUE(t.capture->sent.empty());
    EXPECT_EQ(t.take_log(), "");
}

// A throw with the wrong tool in hand is refused but not silently: the thrower gets one text,
// while staff and the log get another that names the player. No grenade is used up.
TEST_F(Grenades, WrongToolSendsBothMessages) {
    Player& admin = t.add_player({.id = 2, .team = 1});
    admin.permissions = 1u << ROLE_ADMIN;
    shooter().tool = TOOL_SPADE;
    shooter().name = "Deuce";
    t.take_log();
    toss();
    EXPECT_TRUE(shooter().live_grenades.empty());
    EXPECT_EQ(shooter().grenades, 3);
    auto own = t.sent_to(0, pkt::ID_CHAT_MESSAGE);
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(decode_packet<pkt::ChatMessage>(own[0].bytes).text.value,
              "InstaSuicideNade detected. Grenade ineffective");
    auto staff = t.sent_to(2, pkt::ID_CHAT_MESSAGE);
    ASSERT_EQ(staff.size(), 1u);
    EXPECT_EQ(decode_packet<pkt::ChatMessage>(staff[0].bytes).text.value,
              "Player Deuce (#0) tried to use InstaSpadeNade");
    EXPECT_NE(t.take_log().find("Player Deuce (#0) tried to use InstaSpadeNade"), std::string::npos);
}

// A throw from a bad place still costs a grenade and is stored, but inactive and without being
// relayed. Height grows downwards, so above the map means a negative z. That is accepted down to
// -4, and only when the thrower is above the map as well, here at -0.5.
TEST_F(Grenades, ThrowFromOutsideTheMapStaysInactive) {
    struct Case {
        const char* name;
        Vector3f position, velocity;
        float thrower_z;
        bool active;
    } cases[] = {
        {"inside", {0, 63.9f, 63.9f}, {0, 0, 0}, 50, true},
        {"x at the edge", {64, 30, 30}, {0, 0, 0}, 50, false},
        {"negative y", {30, -0.1f, 30}, {0, 0, 0}, 50, false},
        {"above, thrower inside", {30, 30, -1}, {0, 0, 0}, 50, false},
        {"above, thrower above too", {30, 30, -4}, {0, 0, 0}, -0.5f, true},
        {"too far above", {30, 30, -4.01f}, {0, 0, 0}, -0.5f, false},
        {"not a number", {std::numeric_limits<float>::quiet_NaN(), 30, 30}, {0, 0, 0}, 50, false},
        {"velocity not a number", {30, 30, 30}, {0, std::numeric_limits<float>::quiet_NaN(), 0}, 50, false},
        {"velocity infinite", {30, 30, 30}, {std::numeric_limits<float>::infinity(), 0, 0}, 50, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        advance_ms(600);
        t.clear_sent();
        // Each row uses up a grenade whether or not the throw becomes active, so the count is
        // refilled.
        shooter().grenades = 3;
        shooter().position.z = c.thrower_z;
        toss(c.position, c.velocity);
        EXPECT_EQ(shooter().live_grenades.back().active, c.active ? 1 : 0);
        EXPECT_EQ(shooter().grenades, 2);
        EXPECT_EQ(relayed().size(), c.active ? 1u : 0u);
    }
}

}  // namespace
