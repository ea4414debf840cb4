// The game tick: the weapon step, periodic messages, the once-a-second intel
// and base check (pickup, capture, restock, the won match) and the replay of
// block changes queued for a player still joining.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fixture.h"
#include "game/intel.h"
#include "game/tick.h"
#include "protocol/packets.h"
#include "run/loop.h"
#include "world/map.h"

namespace {

constexpr float STANDING = 57.64f;  // feet of a player on the ground at z = 60
constexpr uint64_t SECOND = 1'000'000'000ull;

// The weapon step runs for players in the game only; its hit allowance is
// what shows that it ran.
TEST(GameTick, WeaponStepForPlayersInStatesFiveToSeven) {
    TestServer t;
    for (uint8_t id = 1; id < 8; ++id) {
        Player& p = t.add_player({.id = id, .state = id, .team = 0});
        p.weapon = 0;
        p.hits_allowed = 0;
    }
    t.clock->advance_s(10);
    game_tick(t.server);
    for (uint8_t id = 1; id < 8; ++id) EXPECT_EQ(t.player(id).hits_allowed, id >= 5 ? 1 : 0) << int(id);
}

// A 64 x 64 world with ground at z = 60: team 0's base at (10, 10), team 1's
// intel at (30, 30), both on the ground; the spawn boxes are single points,
// so a returned intel lands where it was.
class IntelCheck : public testing::Test {
  protected:
    IntelCheck() {
        t.make_flat_map(64, 64, 64, 60);
        Match& m = t.server.match;
        m.game_mode = 0;
        m.base_position = {Vector3f{10, 10, 60}, Vector3f{50, 50, 60}};
        m.intel_position = {Vector3f{40, 40, 60}, Vector3f{30, 30, 60}};
        m.spawn_box[0] = {{40, 40, 0}, {40, 40, 0}};
        m.spawn_box[1] = {{30, 30, 0}, {30, 30, 0}};
        m.intel_holder = {NO_HOLDER, NO_HOLDER};
        t.clock->set_ns(1'700'000'000ull * SECOND);
    }

    Player& player_at(uint8_t id, Vector3f at, uint32_t team = 0) {
        Player& p = t.add_player({.id = id, .state = STATE_READY, .team = team, .position = at});
        p.alive = 1;
        return p;
    }
    // A team 0 player carrying team 1's intel.
    Player& carrier_at(uint8_t id, Vector3f at) {
        Player& p = player_at(id, at);
        p.has_intel = 1;
        t.server.match.intel_held[1] = 1;
        t.server.match.intel_holder[0] = id;
        return p;
    }
    void give_intel_back(Player& p) {
        p.has_intel = 1;
        t.server.match.intel_held[1] = 1;
    }
    // One tick, more than a second after the previous one, so the check runs.
    void check_after(double seconds = 1.5) {
        t.clock->advance_s(seconds);
        game_tick(t.server);
    }

    TestServer t;
};

TEST_F(IntelCheck, BaseIsTheTwoByTwoCellsUpToTheBaseAndThreeAboveIt) {
    // Base at (10.7, 20.2, 60): its cells are x 9..10, y 19..20.
    struct Case {
        Vector3f at;
        uint8_t crouch;
        bool at_base;
    };
    const Case cases[] = {
        {{10.9f, 20.9f, STANDING}, 0, true},                                      // the base's own cell
        {{9.0f, 19.0f, STANDING}, 0, true},                                       // one cell below in x and y
        {{8.99f, 20.5f, STANDING}, 0, false},                                     // two cells away in x
        {{11.0f, 20.5f, STANDING}, 0, false},                                     // beyond the base's x
        {{10.5f, 18.9f, STANDING}, 0, false},                                     // two cells away in y
        {{10.5f, 21.0f, STANDING}, 0, false}, {{10.5f, 20.5f, 58.5f}, 0, false},  // feet two above: only when crouching
        {{10.5f, 20.5f, 58.5f}, 1, true},     {{10.5f, 20.5f, 56.9f}, 0, false},  // four above
    };
    for (const Case& c : cases) {
        TestServer ts;
        ts.server.match.base_position[0] = {10.7f, 20.2f, 60.0f};
        Player& p = ts.add_player({.id = 1, .team = 0, .position = c.at});
        p.crouch = c.crouch;
        EXPECT_EQ(at_own_base(ts.server, p), c.at_base) << c.at.x << " " << c.at.y << " " << c.at.z;
    }
    // Above the top of the map, two cells count while standing.
    TestServer ts;
    ts.server.match.base_position[0] = {5, 5, 2};
    Player& p = ts.add_player({.id = 1, .team = 0, .position = {5, 5, -0.5f}});
    EXPECT_TRUE(at_own_base(ts.server, p));
    p.position.z = 0.5f;
    EXPECT_FALSE(at_own_base(ts.server, p));
    p.team = TEAM_SPECTATOR;
    p.position.z = -0.5f;
    EXPECT_FALSE(at_own_base(ts.server, p));
}

TEST_F(IntelCheck, CarrierBesideTheBaseCapturesTwoCellsAwayDoesNot) {
    Player& near = carrier_at(1, {9.5f, 10.5f, STANDING});  // trunc(B.x) - 1
    Player& far = player_at(2, {8.5f, 10.5f, STANDING});    // trunc(B.x) - 2
    far.has_intel = 1;
    Player& watcher = player_at(3, {0, 0, 0}, 1);
    Player& joining = t.add_player({.id = 4, .state = STATE_GAME_STATE_SENT, .team = TEAM_SPECTATOR});
    Player& loading = t.add_player({.id = 5, .state = STATE_MAP_SENT, .team = TEAM_SPECTATOR});
    near.hp = 20;
    near.weapon = 1;
    near.reserve_ammo = 3;

    check_after();
    const Match& m = t.server.match;
    EXPECT_EQ(m.team_score[0], 1);
    EXPECT_EQ(near.has_intel, 0);
    EXPECT_EQ(m.intel_held[1], 0);
    EXPECT_EQ(far.has_intel, 1);  // scored nothing
    // Everyone in the game or joining hears of the capture; a player still
    // loading the map does not.
    for (Player* p : {&near, &far, &watcher, &joining}) {
        auto got = t.received<pkt::IntelCapture>(p->id);
        ASSERT_EQ(got.size(), 1u) << int(p->id);
        EXPECT_EQ(got[0].player_id, 1);
        EXPECT_EQ(got[0].winning, 0);
        // The intel is back at its spawn point.
        auto moved = t.received<pkt::MoveObject>(p->id);
        ASSERT_EQ(moved.size(), 1u);
        EXPECT_EQ(moved[0].object_id, 1);
        EXPECT_EQ(moved[0].team, 1);
        EXPECT_EQ(moved[0].position, (Vector3f{30, 30, 60}));
    }
    EXPECT_TRUE(t.sent_to(loading.id).empty());
    EXPECT_EQ(m.intel_position[1], (Vector3f{30, 30, 60}));
    // The capture restocks the carrier, and only the carrier.
    EXPECT_EQ(near.hp, 100);
    EXPECT_EQ(near.reserve_ammo, 120);
    EXPECT_EQ(t.received<pkt::Restock>(1).size(), 1u);
    EXPECT_TRUE(t.received<pkt::Restock>(3).empty());
    EXPECT_EQ(near.last_capture_time, t.clock->now_s());
}

TEST_F(IntelCheck, CapturesMustBeMoreThanFourSecondsApart) {
    Player& p = carrier_at(1, {10.5f, 10.5f, STANDING});
    check_after();
    ASSERT_EQ(t.server.match.team_score[0], 1);
    const int64_t first = t.clock->now_s();

    // The calendar seconds since the capture at each later check.
    struct Step {
        int64_t after;
        uint64_t extra_ns;
        uint8_t score;
    };
    for (Step s : {Step{3, 0, 1}, Step{4, SECOND / 2, 1}, Step{5, SECOND / 2 + SECOND / 10, 2}}) {
        give_intel_back(p);
        t.clock->set_ns(uint64_t(first + s.after) * SECOND + s.extra_ns);
        game_tick(t.server);
        EXPECT_EQ(t.server.match.team_score[0], s.score) << s.after << " s after";
        EXPECT_EQ(p.has_intel, s.score == 1 ? 1 : 0) << s.after << " s after";
    }
}

TEST_F(IntelCheck, ChecksRunAtMostOnceASecond) {
    Player& p = carrier_at(1, {10.5f, 10.5f, STANDING});
    p.last_base_check_ns = t.clock->now_ns();
    t.clock->advance_ns(SECOND - 1);
    game_tick(t.server);
    EXPECT_EQ(t.server.match.team_score[0], 0);
    t.clock->advance_ns(1);  // more than 999 999 999 ns
    game_tick(t.server);
    EXPECT_EQ(t.server.match.team_score[0], 1);
    EXPECT_EQ(p.last_base_check_ns, t.clock->now_ns());
}

TEST_F(IntelCheck, RestockAtTheBaseAtMostOnceInFifteenSeconds) {
    Player& p = player_at(1, {10.5f, 10.5f, STANDING});
    auto wear = [&] {
        p.hp = 7;
        p.grenades = 0;
        p.blocks = 1;
        p.reserve_ammo = 0;
    };
    wear();
    p.weapon = 2;
    p.clip_ammo = 1;
    check_after();
    EXPECT_EQ(p.hp, 100);
    EXPECT_EQ(p.grenades, 3);
    EXPECT_EQ(p.blocks, 50);
    EXPECT_EQ(p.reserve_ammo, 48);
    EXPECT_EQ(p.clip_ammo, 1);  // the clip is the player's to reload
    ASSERT_EQ(t.received<pkt::Restock>(1).size(), 1u);
    EXPECT_EQ(t.received<pkt::Restock>(1)[0].player_id, 1);
    const int64_t first = t.clock->now_s();

    // Seconds after the restock -> restocked again.
    struct Step {
        int64_t after;
        bool restocked;
    };
    for (Step s : {Step{1, false}, Step{14, false}, Step{15, true}, Step{29, false}, Step{30, true}}) {
        wear();
        t.clear_sent();
        t.clock->set_ns(uint64_t(first + s.after) * SECOND + SECOND / 2);
        game_tick(t.server);
        EXPECT_EQ(p.hp, s.restocked ? 100 : 7) << s.after;
        EXPECT_EQ(t.received<pkt::Restock>(1).size(), s.restocked ? 1u : 0u) << s.after;
    }
    // A weapon the table does not know keeps its reserve.
    p.weapon = 7;
    wear();
    t.clock->advance_s(16);
    game_tick(t.server);
    EXPECT_EQ(p.hp, 100);
    EXPECT_EQ(p.reserve_ammo, 0);
}

TEST_F(IntelCheck, NoCheckForSpectatorsTheDeadOrTheArenaMode) {
    struct Case {
        const char* name;
        uint32_t team;
        uint8_t alive;
        uint32_t mode;
    };
    for (const Case& c : {Case{"spectator", TEAM_SPECTATOR, 1, 0}, Case{"dead", 0, 0, 0}, Case{"arena", 0, 1, 3}}) {
        SCOPED_TRACE(c.name);
        TestServer ts;
        ts.make_flat_map(64, 64, 64, 60);
        Match& m = ts.server.match;
        m.game_mode = c.mode;
        // Both bases and the two intels under the player.
        m.base_position = {Vector3f{10, 10, 60}, Vector3f{10, 10, 60}};
        m.intel_position = {Vector3f{10, 10, 60}, Vector3f{10, 10, 60}};
        Player& p = ts.add_player({.id = 1, .team = c.team, .position = {10.5f, 10.5f, STANDING}});
        p.alive = c.alive;
        p.hp = 5;
        ts.clock->advance_s(20);
        game_tick(ts.server);
        EXPECT_EQ(p.hp, 5);
        EXPECT_EQ(p.has_intel, 0);
        EXPECT_EQ(m.intel_held, (std::array<uint8_t, 2>{0, 0}));
        EXPECT_TRUE(ts.sent_to(1, pkt::ID_RESTOCK).empty());
        EXPECT_TRUE(ts.sent_to(1, pkt::ID_INTEL_PICKUP).empty());
        // The check still counts as done.
        EXPECT_EQ(p.last_base_check_ns, ts.clock->now_ns());
    }
}

TEST_F(IntelCheck, PickupWhereTheFeetStandThreeAboveTheIntelOrAtTheBottom) {
    struct Case {
        Vector3f at;
        Vector3f intel;
        bool takes;
    };
    const Case cases[] = {
        {{30.1f, 30.9f, STANDING}, {30.5f, 30.5f, 60}, true},
        {{31.0f, 30.5f, STANDING}, {30.5f, 30.5f, 60}, false},  // next cell in x
        {{30.5f, 29.9f, STANDING}, {30.5f, 30.5f, 60}, false},  // next cell in y
        {{30.5f, 30.5f, 56.9f}, {30.5f, 30.5f, 60}, false},     // four above
        {{30.5f, 30.5f, 58.1f}, {30.5f, 30.5f, 60}, false},     // two above
        // At the bottom of a 64-high map: feet at 61, intel at 63.
        {{30.5f, 30.5f, 61.2f}, {30.5f, 30.5f, 63.5f}, true},
        {{30.5f, 30.5f, 61.2f}, {30.5f, 30.5f, 62.0f}, false},
        {{30.5f, 30.5f, 60.2f}, {30.5f, 30.5f, 63.0f}, true},  // three above, on the bottom layer
        // Cells are floored: -0.5 lies in cell -1, the intel's 0.2 in cell 0.
        {{-0.5f, 30.5f, STANDING}, {0.2f, 30.5f, 60}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.at.x << " " << c.at.y << " " << c.at.z << " / " << c.intel.z);
        TestServer ts;
        ts.make_flat_map(64, 64, 64, 60);
        ts.server.match.intel_position[1] = c.intel;
        Player& p = ts.add_player({.id = 1, .team = 0, .position = c.at});
        EXPECT_EQ(over_enemy_intel(ts.server, p), c.takes);
    }
}

TEST_F(IntelCheck, PickupTellsEveryoneAndSkipsTheRestock) {
    // Team 0's base under the intel: taking it is all this check does.
    t.server.match.base_position[0] = {30, 30, 60};
    Player& p = player_at(2, {30.5f, 30.5f, STANDING});
    p.hp = 10;
    Player& other = player_at(3, {0, 0, 0}, 1);
    Player& joining = t.add_player({.id = 4, .state = STATE_GAME_STATE_SENT, .team = TEAM_SPECTATOR});
    check_after();
    const Match& m = t.server.match;
    EXPECT_EQ(p.has_intel, 1);
    EXPECT_EQ(m.intel_held[1], 1);
    EXPECT_EQ(m.intel_holder[0], 2);
    EXPECT_EQ(m.intel_held[0], 0);
    for (Player* to : {&p, &other, &joining}) {
        auto got = t.received<pkt::IntelPickup>(to->id);
        ASSERT_EQ(got.size(), 1u) << int(to->id);
        EXPECT_EQ(got[0].player_id, 2);
    }
    EXPECT_EQ(p.hp, 10);
    EXPECT_TRUE(t.sent_to(2, pkt::ID_RESTOCK).empty());
    EXPECT_TRUE(t.sent_to(2, pkt::ID_MOVE_OBJECT).empty());  // outside babel the own intel stays

    // A carried intel is not taken twice.
    p.position = {20.5f, 20.5f, STANDING};
    Player& mate = player_at(5, {30.5f, 30.5f, STANDING});
    t.clear_sent();
    check_after();
    EXPECT_EQ(mate.has_intel, 0);
    EXPECT_EQ(m.intel_holder[0], 2);
    EXPECT_TRUE(t.sent_to(5, pkt::ID_INTEL_PICKUP).empty());
}

// Babel: both intels share the middle; a taken one hides its twin, and a
// capture brings both back to column (255, 255).
TEST(BabelIntel, TakenIntelHidesItsTwinAndACaptureReturnsBoth) {
    TestServer t;
    t.make_flat_map(256, 256, 64, 60);
    Match& m = t.server.match;
    m.game_mode = MODE_BABEL;
    m.intel_position = {Vector3f{128, 128, 60}, Vector3f{128, 128, 60}};
    m.base_position = {Vector3f{20, 20, 60}, Vector3f{230, 230, 60}};
    m.intel_holder = {NO_HOLDER, NO_HOLDER};
    Player& blue = t.add_player({.id = 1, .team = 0, .position = {128.5f, 128.5f, STANDING}});
    Player& green = t.add_player({.id = 2, .team = 1, .position = {128.5f, 128.5f, STANDING}});

    t.clock->advance_s(2);
    game_tick(t.server);
    // Blue came first in the walk and took green's intel; blue's own went
    // out of play, so green found nothing to take.
    EXPECT_EQ(blue.has_intel, 1);
    EXPECT_EQ(green.has_intel, 0);
    EXPECT_EQ(m.intel_held, (std::array<uint8_t, 2>{0, 1}));
    EXPECT_EQ(m.intel_position[0], BABEL_HIDDEN_INTEL);
    EXPECT_EQ(m.intel_position[1], (Vector3f{128, 128, 60}));
    auto moved = t.received<pkt::MoveObject>(2);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].object_id, 0);
    EXPECT_EQ(moved[0].team, 0);
    EXPECT_EQ(moved[0].position, BABEL_HIDDEN_INTEL);
    EXPECT_EQ(t.received<pkt::IntelPickup>(2).size(), 1u);

    // The capture at blue's base.
    map_remove_block(m.map, 255, 255, 60);  // the column's top is then one lower
    blue.position = {20.5f, 20.5f, STANDING};
    t.clear_sent();
    t.clock->advance_s(2);
    game_tick(t.server);
    EXPECT_EQ(m.team_score[0], 1);
    const Vector3f centre{255, 255, 61};
    EXPECT_EQ(m.intel_position[0], centre);
    EXPECT_EQ(m.intel_position[1], centre);
    moved = t.received<pkt::MoveObject>(2);
    ASSERT_EQ(moved.size(), 2u);
    EXPECT_EQ(moved[0].object_id, 0);
    EXPECT_EQ(moved[0].team, 0);
    EXPECT_EQ(moved[1].object_id, 1);
    EXPECT_EQ(moved[1].team, 1);
    EXPECT_EQ(moved[0].position, centre);
    EXPECT_EQ(moved[1].position, centre);
}

TEST(BabelIntel, ReturnHeightIsZeroWithoutColumn255) {
    TestServer t;
    t.make_flat_map(200, 200, 64, 60);
    Match& m = t.server.match;
    m.game_mode = MODE_BABEL;
    m.base_position[0] = {20, 20, 60};
    Player& p = t.add_player({.id = 1, .team = 0, .position = {20.5f, 20.5f, STANDING}});
    p.has_intel = 1;
    m.intel_held[1] = 1;
    t.clock->advance_s(2);
    game_tick(t.server);
    EXPECT_EQ(m.team_score[0], 1);
    EXPECT_EQ(m.intel_position[0], (Vector3f{255, 255, 0}));
    EXPECT_EQ(m.intel_position[1], (Vector3f{255, 255, 0}));
}

// The capture that reaches the score limit: everyone connected starts the
// join sequence again on a freshly reset world, and all of them share one
// compression of it.
class MatchEnd : public testing::Test {
  protected:
    MatchEnd() {
        char tmpl[] = "/tmp/tsk-XXXXXX";
        dir_ = mkdtemp(tmpl);
        Map next;
        next.size_x = next.size_y = next.size_z = 64;
        next.blocks.assign(size_t(64) * 64 * 64, BLOCK_REMOVED);
        for (int x = 0; x < 64; ++x)
            for (int y = 0; y < 64; ++y)
                for (int z = 50; z < 64; ++z) next.column(x, y)[z] = BLOCK_SOLID_BIT | 0x123456;
        write("next.vxl", map_write_vxl(next));
        const std::string json = R"({"team1_start": [1, 1], "team1_end": [3, 3], "team2_start": [60, 60],
            "team2_end": [62, 62], "fog_color": [1, 2, 3], "author": "Test", "map_size": [64, 64, 64]})";
        write("next.json", std::vector<uint8_t>(json.begin(), json.end()));
        t.server.config.map_list = {dir_ + "/next"};
        t.server.config.server_name = "Tick server";

        t.make_flat_map(64, 64, 64, 60);
        Match& m = t.server.match;
        m.base_position = {Vector3f{10, 10, 60}, Vector3f{50, 50, 60}};
        m.score_limit = 10;
        m.team_score = {9, 4};
    }
    ~MatchEnd() override { std::system(("rm -rf " + dir_).c_str()); }

    void write(const std::string& name, const std::vector<uint8_t>& bytes) {
        FILE* f = fopen((dir_ + "/" + name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }

    TestServer t;
    std::string dir_;
};

TEST_F(MatchEnd, WinningCaptureSendsEveryoneBackToTheJoinOnTheNextMap) {
    Player& winner = t.add_player({.id = 1, .team = 0, .position = {10.5f, 10.5f, STANDING}});
    winner.has_intel = 1;
    t.server.match.intel_held[1] = 1;
    // A team mate behind in the walk who would capture too on the old map.
    Player& late = t.add_player({.id = 6, .team = 0, .position = {10.5f, 10.5f, STANDING}});
    late.has_intel = 1;
    t.add_player({.id = 2, .state = STATE_WAITING_RESPAWN, .team = 1});
    t.add_player({.id = 3, .state = STATE_GAME_STATE_SENT, .team = TEAM_SPECTATOR});
    t.add_player({.id = 4, .state = STATE_MAP_SENDING, .team = TEAM_SPECTATOR});
    Player& gone = t.add_player({.id = 5, .state = STATE_LEFT, .team = TEAM_SPECTATOR});
    gone.live_grenades.push_back(Grenade{});
    const uint64_t version_before = t.server.match.map.version;

    t.clock->advance_s(2);
    EXPECT_EQ(game_tick(t.server), WorldResetOutcome::Ready);

    for (uint8_t id : {1, 2, 3, 6}) {
        auto got = t.received<pkt::IntelCapture>(id);
        ASSERT_EQ(got.size(), 1u) << int(id);
        EXPECT_EQ(got[0].player_id, 1);
        EXPECT_EQ(got[0].winning, 1);
    }
    EXPECT_TRUE(t.sent_to(4, pkt::ID_INTEL_CAPTURE).empty());
    for (uint8_t id : {1, 2, 3, 4, 6}) EXPECT_EQ(t.player(id).state, STATE_CONNECTED) << int(id);
    EXPECT_EQ(gone.state, STATE_LEFT);

    // The world was reset: new map, scores from 0, every player a spectator again.
    const Match& m = t.server.match;
    EXPECT_EQ(t.server.running, 1);
    EXPECT_EQ(t.server.match.map_name, (dir_ + "/next").substr(0, 19));  // the field holds 19
    EXPECT_NE(m.map.version, version_before);
    EXPECT_EQ(map_top_z(m.map, 30, 30), 50);
    EXPECT_EQ(m.team_score, (std::array<uint8_t, 2>{0, 0}));
    EXPECT_EQ(m.score_limit, 10);
    EXPECT_EQ(t.server.config.server_name, "Tick server");
    EXPECT_EQ(t.server.config.team1_name, "Blue");
    EXPECT_EQ(t.server.config.team2_name, "Red");
    EXPECT_EQ(winner.has_intel, 0);
    EXPECT_EQ(late.has_intel, 0);
    EXPECT_EQ(winner.team, TEAM_SPECTATOR);

    // The next pass starts every join with the same chunks, compressed once.
    t.clear_sent();
    const uint64_t compressions = t.server.map_cache.compressions;
    t.clock->advance_s(0.1);
    loop_pass(t.server);
    EXPECT_EQ(t.server.map_cache.compressions, compressions + 1);
    std::vector<uint32_t> announced;
    for (uint8_t id : {1, 2, 3, 4, 6}) {
        auto start = t.received<pkt::MapStart>(id);
        ASSERT_EQ(start.size(), 1u) << int(id);
        announced.push_back(start[0].size);
        EXPECT_EQ(t.player(id).state, STATE_MAP_SENDING);
    }
    EXPECT_GT(announced[0], 0u);
    EXPECT_EQ(announced, std::vector<uint32_t>(5, announced[0]));
    EXPECT_TRUE(t.sent_to(5).empty());
}

// A next map that cannot be opened is skipped; with no other, the match
// starts again on the world as it stands, and the loop goes on.
TEST_F(MatchEnd, NextMapThatCannotBeOpenedRestartsTheMatchOnTheCurrentWorld) {
    t.server.config.map_list = {dir_ + "/missing"};
    Player& p = t.add_player({.id = 1, .team = 0, .position = {10.5f, 10.5f, STANDING}});
    auto arm = [&] {
        p.state = STATE_READY;
        p.alive = 1;
        p.team = 0;
        p.position = {10.5f, 10.5f, STANDING};
        p.has_intel = 1;
        p.last_base_check_ns = 0;
        p.last_capture_time = 0;
        t.server.match.intel_held[1] = 1;
        t.server.match.team_score = {9, 0};
        t.server.running = 1;
    };
    arm();
    const uint64_t generation = t.server.match.map.generation;
    testing::internal::CaptureStderr();
    EXPECT_EQ(game_tick(t.server), WorldResetOutcome::Ready);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(t.server.running, 1);
    EXPECT_EQ(t.server.fatal_status, 0);
    EXPECT_EQ(p.state, STATE_CONNECTED);
    EXPECT_EQ(t.server.match.team_score, (std::array<uint8_t, 2>{0, 0}));
    EXPECT_EQ(t.server.match.map.generation, generation);
    EXPECT_NE(err.find("ERROR: Map " + dir_ + "/missing cannot be used. Skipping it"), std::string::npos) << err;

    // The loop takes it in its stride.
    arm();
    t.server.match.base_position[0] = {10, 10, 60};
    t.clock->advance_s(2);
    t.server.last_physics_ns = t.clock->now_ns();  // no physics step in this pass
    testing::internal::CaptureStderr();
    loop_pass(t.server);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(t.server.running, 1);
    EXPECT_EQ(p.state, STATE_CONNECTED);
}

TEST_F(MatchEnd, CaptureBelowTheLimitIsNoWin) {
    t.server.match.team_score = {8, 0};
    Player& p = t.add_player({.id = 1, .team = 0, .position = {10.5f, 10.5f, STANDING}});
    p.has_intel = 1;
    t.server.match.intel_held[1] = 1;
    t.clock->advance_s(2);
    game_tick(t.server);
    auto got = t.received<pkt::IntelCapture>(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].winning, 0);
    EXPECT_EQ(t.server.match.team_score[0], 9);
    EXPECT_EQ(p.state, STATE_READY);
}

// Periodic messages follow the five delays in turn, then start over.
std::vector<std::string> texts_to(const TestServer& t, uint8_t id) {
    std::vector<std::string> out;
    for (auto& c : t.received<pkt::ChatMessage>(id)) {
        EXPECT_EQ(c.chat_type, 2);
        out.push_back(c.text.value);
    }
    return out;
}

TEST(PeriodicMessages, DelaysOfOneFiveTenThirtyAndSixtyMinutesThenOneAgain) {
    TestServer t;
    t.server.config.periodic_delays = {1, 5, 10, 30, 60};
    t.server.config.periodic_messages = {"Visit the forum", "Be nice"};
    const uint64_t joined = t.clock->now_ns();
    t.add_player({.id = 1, .state = STATE_READY, .team = 0});
    t.add_player({.id = 2, .state = STATE_WAITING_RESPAWN, .team = 1});
    t.add_player({.id = 3, .state = STATE_GAME_STATE_SENT, .team = TEAM_SPECTATOR});

    // Minutes after joining at which the texts arrived.
    std::vector<uint64_t> arrivals;
    size_t seen = 0;
    for (uint64_t s = 0; s <= 110 * 60; s += 10) {
        t.clock->set_ns(joined + s * SECOND);
        game_tick(t.server);
        std::vector<std::string> texts = texts_to(t, 1);
        if (texts.size() == seen) continue;
        ASSERT_EQ(texts.size(), seen + 2);
        EXPECT_EQ(texts[seen], "Visit the forum");
        EXPECT_EQ(texts[seen + 1], "Be nice");
        seen = texts.size();
        arrivals.push_back(s / 60);
    }
    EXPECT_EQ(arrivals, (std::vector<uint64_t>{1, 6, 16, 46, 106, 107}));
    EXPECT_EQ(texts_to(t, 2).size(), seen);  // waiting for a respawn is being in the game
    EXPECT_TRUE(texts_to(t, 3).empty());
}

TEST(PeriodicMessages, DelayOfZeroIsDueInThePassItBecomesCurrent) {
    struct Case {
        std::array<uint8_t, 5> delays;
        size_t rounds_in_five_passes;
    };
    // Every delay 0: every pass. A single 0: one pass, then the next delay runs.
    for (Case c : {Case{{0, 0, 0, 0, 0}, 5}, Case{{0, 1, 1, 1, 1}, 1}, Case{{1, 0, 1, 1, 1}, 0}}) {
        TestServer t;
        t.server.config.periodic_delays = c.delays;
        t.server.config.periodic_messages = {"hi"};
        t.add_player({.id = 1, .state = STATE_READY, .team = 0});
        for (int pass = 0; pass < 5; ++pass) game_tick(t.server);  // no time passes
        EXPECT_EQ(texts_to(t, 1).size(), c.rounds_in_five_passes) << int(c.delays[0]) << int(c.delays[1]);
    }
}

// Block changes queued while a player loaded the map reach it once it waits
// for its join request: each between the acting player's colour at the time
// and its colour now.
TEST(PendingBlocks, ReplayedInOrderBetweenTheTwoColours) {
    TestServer t;
    Player& builder = t.add_player({.id = 1, .team = 0});
    builder.color = Color{1, 2, 3};
    Player& liner = t.add_player({.id = 2, .team = 1});
    liner.color = Color{4, 5, 6};
    Player& joiner = t.add_player({.id = 3, .state = STATE_GAME_STATE_SENT, .team = TEAM_SPECTATOR});
    joiner.pending_blocks = {
        PendingBlock{.x1 = 5, .y1 = 6, .z1 = 7, .color = 0xAABBCC, .kind = 0, .player_id = 1},
        PendingBlock{
            .x1 = 1, .y1 = 2, .z1 = 3, .x2 = 4, .y2 = 5, .z2 = 6, .color = 0x112233, .kind = 10, .player_id = 2},
        PendingBlock{.x1 = 9, .y1 = 9, .z1 = 9, .color = 0x445566, .kind = 0, .player_id = 9},  // no such player
        PendingBlock{.x1 = 8, .y1 = 8, .z1 = 8, .color = 0x010203, .kind = 2, .player_id = 1},
    };
    // Someone still loading keeps its queue until its own turn comes.
    Player& loading = t.add_player({.id = 4, .state = STATE_MAP_SENT, .team = TEAM_SPECTATOR});
    loading.pending_blocks.push_back(PendingBlock{.player_id = 1});

    game_tick(t.server);

    const std::vector<SentPacket> sent = t.sent_to(3);
    std::vector<uint8_t> ids;
    for (auto& s : sent) ids.push_back(s.id());
    const uint8_t C = pkt::ID_SET_COLOR, A = pkt::ID_BLOCK_ACTION, L = pkt::ID_BLOCK_LINE;
    ASSERT_EQ(ids, (std::vector<uint8_t>{C, A, C, C, L, C, C, A, C}));
    auto color = [&](size_t i) { return decode_packet<pkt::SetColor>(sent[i].bytes); };
    EXPECT_EQ(color(0).player_id, 1);
    EXPECT_EQ(color(0).color, rgb_to_color(0xAABBCC));
    EXPECT_EQ(color(2).color, builder.color);
    EXPECT_EQ(color(3).player_id, 2);
    EXPECT_EQ(color(3).color, rgb_to_color(0x112233));
    EXPECT_EQ(color(5).color, liner.color);
    EXPECT_EQ(color(6).color, rgb_to_color(0x010203));
    EXPECT_EQ(color(8).color, builder.color);

    auto build = decode_packet<pkt::BlockAction>(sent[1].bytes);
    EXPECT_EQ(build.player_id, 1);
    EXPECT_EQ(build.action, 0);
    EXPECT_EQ(build.cell, (Vector3i{5, 6, 7}));
    auto line = decode_packet<pkt::BlockLine>(sent[4].bytes);
    EXPECT_EQ(line.player_id, 2);
    EXPECT_EQ(line.start, (Vector3i{1, 2, 3}));
    EXPECT_EQ(line.end, (Vector3i{4, 5, 6}));
    auto dig = decode_packet<pkt::BlockAction>(sent[7].bytes);
    EXPECT_EQ(dig.action, 2);
    EXPECT_EQ(dig.cell, (Vector3i{8, 8, 8}));

    EXPECT_TRUE(joiner.pending_blocks.empty());
    EXPECT_EQ(loading.pending_blocks.size(), 1u);
    EXPECT_TRUE(t.sent_to(4).empty());
    // Nothing for the players already in the game.
    EXPECT_TRUE(t.sent_to(1, pkt::ID_SET_COLOR).empty());
}

}  // namespace
