// The server loop pass: the physics gate, world update pacing and content,
// and the shutdown.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "fixture.h"
#include "game/weapon_table.h"
#include "protocol/packets.h"
#include "protocol/send.h"
#include "run/dispatch.h"
#include "run/join_sequence.h"
#include "run/loop.h"

namespace {

constexpr uint64_t START = 1'700'000'000ull * 1'000'000'000ull;

pkt::WorldEntry empty_entry() { return pkt::WorldEntry{}; }

// Exact comparison works because the floats travel in the packet bit for bit.
bool same(const pkt::WorldEntry& a, const pkt::WorldEntry& b) {
    return a.position == b.position && a.forward == b.forward;
}

class Loop : public ::testing::Test {
  protected:
    // The one world update player `id` received since the last clear.
    pkt::WorldUpdate only_update(uint8_t id) {
        auto updates = ts.sent_to(id, pkt::ID_WORLD_UPDATE);
        EXPECT_EQ(updates.size(), 1u);
        if (updates.empty()) return {};
        return decode_packet<pkt::WorldUpdate>(updates.back().bytes);
    }
    size_t updates_to(uint8_t id) { return ts.sent_to(id, pkt::ID_WORLD_UPDATE).size(); }

    TestServer ts;
};

// The gate opens at a difference of 16'666'666 ns: one nanosecond less runs no step.
TEST_F(Loop, PhysicsRunsOnlyAfterMoreThanTheGate) {
    // The start lies two seconds before the last step, so time_since_start can be told apart from
    // delta_time.
    ts.server.start_ns = START - 2'000'000'000ull;
    ts.server.last_physics_ns = START;
    ts.clock->set_ns(START + 16'666'665);
    loop_pass(ts.server);
    // The pass notes its time even when no physics step follows.
    EXPECT_EQ(ts.server.loop_time_ns, START + 16'666'665);
    EXPECT_EQ(ts.server.last_physics_ns, START);
    EXPECT_EQ(ts.server.delta_time, 0.0f);

    ts.clock->set_ns(START + 16'666'666);
    loop_pass(ts.server);
    EXPECT_EQ(ts.server.last_physics_ns, START + 16'666'666);  // read again after the step
    // The nanoseconds are subtracted as integers and only the small difference becomes a float. A
    // float has about seven digits and would lose the step in a full clock value.
    EXPECT_EQ(ts.server.delta_time, float(16'666'666) / 1e9f);
    EXPECT_EQ(ts.server.time_since_start, float(2'016'666'666) / 1e9f);

    // The step is the real elapsed time, however long.
    ts.clock->advance_ns(3'000'000'000ull);
    loop_pass(ts.server);
    EXPECT_EQ(ts.server.delta_time, 3.0f);

    // A wall clock set back runs no step in that pass; the next one is timed from then.
    ts.clock->set_ns(START);
    loop_pass(ts.server);
    // The clock is now behind last_physics_ns, and an unsigned subtraction would wrap to a huge
    // step. No step runs, so delta_time keeps the 3.0 of the pass before, while last_physics_ns
    // moves back to the present.
    EXPECT_EQ(ts.server.delta_time, 3.0f);
    EXPECT_EQ(ts.server.last_physics_ns, START);
    ts.clock->set_ns(START + 16'666'666);
    loop_pass(ts.server);
    EXPECT_EQ(ts.server.delta_time, float(16'666'666) / 1e9f);
}

TEST_F(Loop, WorldUpdateKeepsComingWhenTheClockIsSetBack) {
    Player& p = ts.add_player({.id = 0, .state = STATE_READY});
    // Without handling for a time in the future the player would get no updates until the clock
    // caught up, an hour later.
    p.last_world_update_ns = ts.clock->now_ns() + 3'600'000'000'000ull;  // an hour ahead
    loop_pass(ts.server);
    EXPECT_EQ(ts.sent_to(0, pkt::ID_WORLD_UPDATE).size(), 1u);
    EXPECT_EQ(p.last_world_update_ns, ts.clock->now_ns());
}

TEST_F(Loop, WorldUpdatesFollowEachPlayersRate) {
    struct Case {
        uint16_t ups;
        uint64_t interval;
    };
    // The interval is a second divided by the rate, rounded down: 1'000'000'000 / 60 gives
    // 16'666'666.
    for (Case c : {Case{60, 16'666'666}, Case{1, 1'000'000'000}, Case{300, 3'333'333}}) {
        SCOPED_TRACE(c.ups);
        // Each case has its own server, so packets and clock steps do not carry over.
        TestServer local;
        Player& p = local.add_player({.id = 0, .state = STATE_READY});
        p.ups = c.ups;
        p.last_world_update_ns = local.clock->now_ns();
        local.clock->advance_ns(c.interval - 1);
        loop_pass(local.server);
        EXPECT_TRUE(local.sent_to(0, pkt::ID_WORLD_UPDATE).empty());
        local.clock->advance_ns(1);
        loop_pass(local.server);
        loop_pass(local.server);  // same instant: no second one
        auto sent = local.sent_to(0, pkt::ID_WORLD_UPDATE);
        ASSERT_EQ(sent.size(), 1u);
        // One id byte and 32 entries of 24 bytes, each being two vectors of three floats: 1 + 32 *
        // 24 = 769.
        EXPECT_EQ(sent[0].bytes.size(), 769u);
        EXPECT_FALSE(sent[0].reliable);
        EXPECT_EQ(sent[0].channel, 0);
        EXPECT_EQ(p.last_world_update_ns, local.clock->now_ns());
    }
}

TEST_F(Loop, OnlySpawningWaitingAndReadyPlayersReceiveUpdates) {
    // Each player's id equals its state, so the ids checked below stand for states.
    for (uint32_t state = STATE_LEFT; state <= STATE_READY; ++state) {
        Player& p = ts.add_player({.id = uint8_t(state), .state = state, .position = {float(state), 5, 5}});
        if (state == STATE_LEFT) p.live_grenades.push_back(Grenade{});
    }
    loop_pass(ts.server);
    for (uint8_t id = 0; id <= 7; ++id) {
        SCOPED_TRACE(int(id));
        // States 5-7 while their step leaves them there; later steps may spawn a 5 into 7.
        EXPECT_EQ(updates_to(id), id >= STATE_SPAWNING ? 1u : 0u);
    }
    // A player in states 1 to 4 is shown to others; the lingering record is not.
    pkt::WorldUpdate update = only_update(STATE_READY);
    EXPECT_TRUE(same(update.entries[0], empty_entry()));
    for (uint8_t id = 1; id <= 4; ++id) EXPECT_EQ(update.entries[id].position, (Vector3f{float(id), 5, 5}));
}

TEST_F(Loop, UpdateShowsOnlyNearbyVisiblePlayers) {
    Player& viewer = ts.add_player({.id = 0, .state = STATE_READY, .team = 0, .position = {0, 0, 10}});
    viewer.forward = {0, 1, 0};
    ts.add_player({.id = 1, .team = 1, .position = {132.0f, 0, 10}});     // exactly at the limit
    ts.add_player({.id = 2, .team = 1, .position = {131.99f, 0, 63}});    // just inside; height ignored
    ts.add_player({.id = 3, .team = 0, .position = {93.0f, 93.0f, 10}});  // 131.52 diagonally
    ts.add_player({.id = 4, .team = 0, .position = {94.0f, 94.0f, 10}});  // 132.94 diagonally
    Player& ghost = ts.add_player({.id = 5, .team = 0, .position = {1, 1, 1}});
    // This player is less than two blocks away on the map, so only the flag can hide it.
    ghost.invisible = 1;
    ts.player(2).forward = {0, 0, 1};

    // The step is called directly, so no physics runs first and the positions can be compared
    // exactly.
    world_update_step(ts.server, viewer);
    pkt::WorldUpdate u = only_update(0);
    EXPECT_TRUE(same(u.entries[0], pkt::WorldEntry{{0, 0, 10}, {0, 1, 0}}));  // itself
    EXPECT_TRUE(same(u.entries[1], empty_entry()));
    EXPECT_TRUE(same(u.entries[2], pkt::WorldEntry{{131.99f, 0, 63}, {0, 0, 1}}));
    EXPECT_TRUE(same(u.entries[3], pkt::WorldEntry{{93, 93, 10}, {1, 0, 0}}));
    EXPECT_TRUE(same(u.entries[4], empty_entry()));
    EXPECT_TRUE(same(u.entries[5], empty_entry()));
    // The update has 32 entries whatever the number of players; unused ones must be empty too.
    for (size_t i = 6; i < 32; ++i) EXPECT_TRUE(same(u.entries[i], empty_entry())) << i;
}

TEST_F(Loop, SpectatorSeesEveryVisiblePlayerAtAnyDistance) {
    Player& watcher = ts.add_player({.id = 3, .state = STATE_READY, .team = TEAM_SPECTATOR});
    ts.add_player({.id = 0, .team = 0, .position = {500, 500, 3}});
    ts.add_player({.id = 1, .team = 1, .position = {0, 511, 3}});
    ts.player(1).invisible = 1;
    world_update_step(ts.server, watcher);
    pkt::WorldUpdate u = only_update(3);
    EXPECT_EQ(u.entries[0].position, (Vector3f{500, 500, 3}));
    EXPECT_TRUE(same(u.entries[1], empty_entry()));  // invisible to spectators too

    // An invisible receiver gets the empty entry for itself.
    ts.clear_sent();
    watcher.invisible = 1;
    // The first step set the timer to the present and the clock has not moved, so without this
    // reset no second update would be due.
    watcher.last_world_update_ns = 0;
    world_update_step(ts.server, watcher);
    EXPECT_TRUE(same(only_update(3).entries[3], empty_entry()));
}

TEST_F(Loop, SlotsBeyondThePlayerLimitAreZeroBytes) {
    ts.server.players_max = 20;
    Player& p = ts.add_player({.id = 0, .state = STATE_READY});
    world_update_step(ts.server, p);
    auto sent = ts.sent_to(0, pkt::ID_WORLD_UPDATE);
    ASSERT_EQ(sent.size(), 1u);
    const auto& bytes = sent[0].bytes;
    for (size_t i = 1 + 20 * 24; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], 0) << i;
    EXPECT_TRUE(same(decode_packet<pkt::WorldUpdate>(sent[0].bytes).entries[19], empty_entry()));
}

TEST_F(Loop, TimerAdvancesEvenWhenNothingIsSent) {
    Player& p = ts.add_player({.id = 0, .state = STATE_READY});
    ts.capture->refuse_all = true;
    world_update_step(ts.server, p);
    // The timer moves although the send was refused, so the next attempt waits a full interval
    // instead of coming with the next pass.
    EXPECT_EQ(p.last_world_update_ns, ts.clock->now_ns());

    // With no connected peer no packet is built at all.
    ts.capture->refuse_all = false;
    ts.server.connected_count = 0;
    // The clock moves on so that the last check can tell a new timer value from the one set above.
    ts.clock->advance_ns(20'000'000);
    world_update_step(ts.server, p);
    EXPECT_TRUE(ts.capture->sent.empty());
    EXPECT_EQ(p.last_world_update_ns, ts.clock->now_ns());
}

TEST_F(Loop, ZeroRateDoesNotDivideByZero) {
    Player& p = ts.add_player({.id = 0, .state = STATE_READY});
    // A rate of zero behaves like one update a second: nothing after 999'999'999 ns, one update a
    // nanosecond later.
    p.ups = 0;
    p.last_world_update_ns = ts.clock->now_ns();
    ts.clock->advance_ns(999'999'999);
    world_update_step(ts.server, p);
    EXPECT_EQ(updates_to(0), 0u);
    ts.clock->advance_ns(1);
    world_update_step(ts.server, p);
    EXPECT_EQ(updates_to(0), 1u);
}

TEST_F(Loop, LoopEndsAtOnceWhenNotRunning) {
    ts.server.running = 0;
    server_loop(ts.server);  // returns without a pass
    // A pass would have stored the clock in loop_time_ns, so an unchanged value shows that none
    // ran.
    EXPECT_EQ(ts.server.loop_time_ns, ts.server.start_ns);
}

TEST_F(Loop, ShutdownReleasesEverythingAndSaysSo) {
    build_packet_handlers(ts.server);
    Player& p = ts.add_player({.id = 0, .state = STATE_MAP_SENDING});
    p.map_chunks.push_back(MapChunk{OutPacket({19, 1, 2})});
    ts.server.config.welcome_messages = {"hi"};
    ts.server.config.periodic_messages = {"again"};
    ts.server.config.map_list = {"default"};
    ts.make_flat_map(8, 8, 8, 4);
    ts.take_log();

    server_shutdown(ts.server);
    EXPECT_EQ(ts.server.players.count(), 0u);
    for (auto h : ts.server.packet_handlers) EXPECT_EQ(h, nullptr);
    EXPECT_TRUE(ts.server.config.welcome_messages.empty());
    EXPECT_TRUE(ts.server.config.periodic_messages.empty());
    EXPECT_TRUE(ts.server.config.map_list.empty());
    EXPECT_FALSE(ts.server.match.map.loaded());
    EXPECT_EQ(ts.server.transport, nullptr);
    std::string log = ts.take_log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), '\n');
    EXPECT_NE(log.find("\e[0;32mSTATUS: Exiting\e[0;37m\n"), std::string::npos);
}

// After a world reset every player's map waits to be handed over: a pass
// takes only its share of the chunks, in id order, and a player whose
// backlog is full gets none until it drains.
TEST_F(Loop, APassHandsOverItsShareOfTheMapChunksAndStopsAtAFullBacklog) {
    auto queue_chunks = [&](Player& p, size_t n) {
        // The second byte is the chunk's index, which the end of the test uses to check the order.
        for (size_t i = 0; i < n; ++i) p.map_chunks.push_back(MapChunk{OutPacket({pkt::ID_MAP_CHUNK, uint8_t(i)})});
    };
    const size_t share = MAP_CHUNKS_PER_PASS;
    // The first pass leaves player 0 with 3 chunks. Those and the 5 of player 1 must fit into one
    // share, so the test needs MAP_CHUNKS_PER_PASS to be at least 8.
    queue_chunks(ts.add_player({.id = 0, .state = STATE_MAP_SENDING}), share + 3);
    queue_chunks(ts.add_player({.id = 1, .state = STATE_MAP_SENDING}), 5);
    Player& behind = ts.add_player({.id = 2, .state = STATE_MAP_SENDING});
    queue_chunks(behind, 5);
    // The byte count is exactly at the bound, which already counts as full.
    ts.capture->backlogs[behind.peer] = Backlog{16, MAP_BACKLOG_BYTES};

    auto chunks_to = [&](uint8_t id) { return ts.sent_to(id, pkt::ID_MAP_CHUNK).size(); };
    loop_pass(ts.server);
    EXPECT_EQ(chunks_to(0), share);
    // The share belongs to the pass and not to each player: player 0 used it up, so player 1 has
    // to wait.
    EXPECT_EQ(chunks_to(1), 0u);
    // The state changes only when the last chunk has been handed over, and three are left.
    EXPECT_EQ(ts.player(0).state, STATE_MAP_SENDING);

    loop_pass(ts.server);
    EXPECT_EQ(chunks_to(0), share + 3);
    EXPECT_EQ(chunks_to(1), 5u);
    EXPECT_EQ(ts.player(0).state, STATE_MAP_SENT);
    EXPECT_EQ(ts.player(1).state, STATE_MAP_SENT);
    EXPECT_EQ(chunks_to(2), 0u);  // its backlog is full
    EXPECT_EQ(behind.state, STATE_MAP_SENDING);

    // One byte under the bound is enough for chunks to flow again.
    ts.capture->backlogs[behind.peer] = Backlog{15, MAP_BACKLOG_BYTES - 1};
    loop_pass(ts.server);
    EXPECT_EQ(chunks_to(2), 5u);  // the capture's backlog stays as set, below the bound
    EXPECT_EQ(behind.state, STATE_MAP_SENT);
    // The chunks arrive in order.
    const auto& to_zero = ts.sent_to(0, pkt::ID_MAP_CHUNK);
    // Player 0's chunks went out in two passes, so this also shows that the second pass went on
    // where the first one stopped.
    for (size_t i = 0; i < to_zero.size(); ++i) EXPECT_EQ(to_zero[i].bytes.at(1), uint8_t(i));
}

// The loop sleeps between passes for as long as wait_before_next_pass says.
// Passing only at those moments, every timed piece of work must still happen
// at the very instant it falls due: a world update at each player's rate, a
// physics step once more than the gate has gone by, a held trigger's rounds
// at the weapon's rate, a reload's end. The settable clock stands still
// within a pass, so each gap must be exact; one wait too long shows as a
// longer gap, and a missed instant as a lost update or round.
TEST_F(Loop, SleepingUntilTheWaitIsOverMissesNoDueWork) {
    ts.server.last_physics_ns = ts.clock->now_ns();
    struct Rate {
        uint8_t id;
        uint16_t ups;
    };
    const std::vector<Rate> rates{{0, 60}, {1, 300}, {2, 7}, {3, 1}, {4, 144}};
    for (const Rate& r : rates) {
        Player& p = ts.add_player({.id = r.id, .state = STATE_READY});
        p.ups = r.ups;
        p.last_world_update_ns = ts.clock->now_ns() - uint64_t(r.id) * 1'234'567;  // phases apart
    }
    Player& shooter = ts.player(0);
    shooter.weapon = WEAPON_SMG;
    shooter.tool = TOOL_WEAPON;
    shooter.primary_fire = 1;
    shooter.clip_ammo = 12;
    shooter.last_shot_ns = ts.clock->now_ns() - 5'000'000;
    Player& reloader = ts.player(1);
    reloader.weapon = WEAPON_RIFLE;
    reloader.tool = TOOL_WEAPON;
    reloader.reloading = 1;
    reloader.clip_ammo = 2;
    reloader.reserve_ammo = 50;
    reloader.reload_start_ns = ts.clock->now_ns() - 1'000'000'000;
    const uint64_t reload_due = reloader.reload_start_ns + 2'500'000'000ull;

    std::map<uint8_t, std::vector<uint64_t>> update_times;
    std::vector<uint64_t> physics_times, round_times;
    uint64_t reload_done_at = 0;
    const uint64_t end = ts.clock->now_ns() + 3'000'000'000ull;
    for (int pass = 0; pass < 20000 && ts.clock->now_ns() < end; ++pass) {
        const uint64_t physics_before = ts.server.last_physics_ns;
        const uint8_t clip_before = shooter.clip_ammo;
        ts.clear_sent();
        loop_pass(ts.server);
        const uint64_t now = ts.clock->now_ns();
        for (const Rate& r : rates)
            if (!ts.sent_to(r.id, pkt::ID_WORLD_UPDATE).empty()) update_times[r.id].push_back(now);
        if (ts.server.last_physics_ns != physics_before) physics_times.push_back(now);
        if (shooter.clip_ammo != clip_before) round_times.push_back(now);
        if (!reloader.reloading && reload_done_at == 0) reload_done_at = now;
        const uint64_t wait = wait_before_next_pass(ts.server);
        ASSERT_GT(wait, 0u) << "a pass left its own work due";
        ts.clock->advance_ns(wait);
    }
    ASSERT_GE(ts.clock->now_ns(), end);

    auto expect_even = [](const std::vector<uint64_t>& times, uint64_t gap, size_t at_least) {
        EXPECT_GE(times.size(), at_least);
        for (size_t i = 1; i < times.size(); ++i) ASSERT_EQ(times[i] - times[i - 1], gap) << "after " << i;
    };
    for (const Rate& r : rates) {
        SCOPED_TRACE(r.ups);
        const uint64_t interval = 1'000'000'000ull / r.ups;
        expect_even(update_times[r.id], interval, size_t(3'000'000'000ull / interval));
    }
    expect_even(physics_times, 16'666'666, 180);
    expect_even(round_times, weapon_stats(WEAPON_SMG)->fire_interval_ns, 12);
    EXPECT_EQ(shooter.clip_ammo, 0);
    EXPECT_EQ(reload_done_at, reload_due);
}

// A step whose time went by unseen (the clock was set back, or jumped
// ahead) is due at once; with nobody in, only the physics sets the wait.
TEST_F(Loop, TheWaitEndsAtOnceForWorkAlreadyDueAndOtherwiseAtTheNextStep) {
    ts.server.last_physics_ns = ts.clock->now_ns();
    EXPECT_EQ(wait_before_next_pass(ts.server), 16'666'666u);
    ts.server.last_physics_ns = ts.clock->now_ns() + 5'000'000'000ull;  // set back
    EXPECT_EQ(wait_before_next_pass(ts.server), 0u);
    ts.server.last_physics_ns = ts.clock->now_ns();

    Player& p = ts.add_player({.id = 0, .state = STATE_READY});
    p.ups = 60;
    loop_pass(ts.server);  // its first update, base check and hit allowance
    p.last_world_update_ns = ts.clock->now_ns() + 3'600'000'000'000ull;  // an hour ahead
    EXPECT_EQ(wait_before_next_pass(ts.server), 0u);
    p.last_world_update_ns = ts.clock->now_ns() - 10'000'000;
    EXPECT_EQ(wait_before_next_pass(ts.server), 6'666'666u);
    // A player that has not joined yet sets no world update time.
    p.state = STATE_CONNECTED;
    EXPECT_EQ(wait_before_next_pass(ts.server), 16'666'666u);
}

// A packet relayed to a player waits for that player's next world update,
// to leave in the same datagram just ahead of it, when the update is due
// within 15 ms (a little under a physics step); otherwise it leaves at the
// end of the pass that sent it. Either way it is out within one physics step
// of the send, and nothing stays held.
TEST_F(Loop, ARelayedPacketLeavesWithinOneStepAheadOfTheWorldUpdate) {
    struct Case {
        uint8_t id;
        uint16_t ups;
        uint64_t since_update;  // how long before the send the last update went
        bool with_update;       // leaves with the next world update
    };
    const std::vector<Case> cases{
        {0, 60, 1'666'666, true},   // the longest wait: the update is 15 ms away
        {6, 60, 1'666'665, false},  // 1 ns further: no wait
        {2, 300, 2'000'000, true},  // the update is 1.3 ms away
        {3, 60, 16'000'000, true},  // the update is due at once after the send
        {4, 7, 10'000'000, false},  // more than a step apart: no wait
        {5, 30, 1'000'000, false},
    };
    ts.server.last_physics_ns = ts.clock->now_ns();
    Player& sender = ts.add_player({.id = 1, .state = STATE_READY});
    sender.last_world_update_ns = ts.clock->now_ns();
    for (const Case& c : cases) {
        Player& p = ts.add_player({.id = c.id, .state = STATE_READY});
        p.ups = c.ups;
        p.last_world_update_ns = ts.clock->now_ns() - c.since_update;
    }
    loop_pass(ts.server);  // their first base checks and allowances, nothing due
    ts.clear_sent();
    ts.capture->holding = true;

    const uint64_t sent_at = ts.clock->now_ns();
    const std::vector<uint8_t> relay{pkt::ID_CHAT_MESSAGE, 1, 0, 'h', 'i', 0};
    ASSERT_TRUE(broadcast(ts.server, Group::InGame, OutPacket(relay), &sender));
    std::map<uint8_t, uint64_t> left_at;
    for (int pass = 0; pass < 100 && left_at.size() < cases.size(); ++pass) {
        loop_pass(ts.server);
        for (const Case& c : cases) {
            const auto out = ts.sent_to(c.id);
            if (left_at.count(c.id) || out.empty() || out.front().bytes != relay) continue;
            left_at[c.id] = ts.clock->now_ns();
            SCOPED_TRACE(c.ups);
            if (c.with_update) {
                ASSERT_EQ(out.size(), 2u);
                EXPECT_EQ(out[1].id(), pkt::ID_WORLD_UPDATE);
            }
        }
        ts.clock->advance_ns(wait_before_next_pass(ts.server));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ups);
        ASSERT_TRUE(left_at.count(c.id));
        EXPECT_LE(left_at[c.id] - sent_at, 16'666'667u);
        if (c.with_update)
            EXPECT_EQ(left_at[c.id], sent_at + 1'000'000'000ull / c.ups - c.since_update);
        else
            EXPECT_EQ(left_at[c.id], sent_at);
    }
    EXPECT_TRUE(ts.sent_to(1).empty() || ts.sent_to(1).front().bytes != relay);  // not to the sender
    for (const auto& [peer, packets] : ts.capture->held) EXPECT_TRUE(packets.empty());
}

}  // namespace
