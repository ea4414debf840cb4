#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "command_replies.h"
#include "commands/parser.h"
#include "commands/registry.h"
#include "events/emit.h"
#include "fixture.h"
#include "game/weapon_table.h"
#include "journal/grief_commands.h"
#include "journal/journal.h"
#include "log/messages.h"
#include "physics/grenades.h"
#include "protocol/packets.h"
#include "world/block_effects.h"
#include "world/building.h"
#include "world/floating.h"
#include "world/map.h"

namespace {

constexpr uint64_t SECOND = 1'000'000'000ull;
constexpr uint64_t MINUTE = 60 * SECOND;
constexpr int SIZE = 64;
constexpr int FLOOR = 60;  // ground from this layer down; 60 and 61 can still be destroyed
constexpr uint32_t GRIEFER_COLOR = 0x101010, MATE_COLOR = 0x202020, FOE_COLOR = 0x303030;

using Texts = std::vector<std::string>;

uint32_t solid(uint32_t rgb) { return rgb | BLOCK_SOLID_BIT; }

// A world of flat ground with the journal on: a griefer (id 0) and a team
// mate (1) on team 0, a foe (2) on team 1, and an onlooker (3) whose client
// world is kept from the packets it receives.
class Journal : public ::testing::Test {
  protected:
    void SetUp() override {
        t.server.config.journal_max_changes = 100'000;
        t.make_flat_map(SIZE, SIZE, SIZE, FLOOR);
        build_command_registry(t.server);
        add(0, "Griefer", 0, GRIEFER_COLOR);
        add(1, "Mate", 0, MATE_COLOR);
        add(2, "Foe", 1, FOE_COLOR);
        add(3, "Onlooker", 1, 0x404040);
        room = install_journal(t.server);
        start = t.server.match.map;
        start.record_changes = false;
        t.clock->advance_ns(SECOND);
    }
    void add(uint8_t id, const char* name, uint32_t team, uint32_t rgb) {
        Player& p = t.add_player({.id = id, .team = team, .name = name, .position = {32, 32, 50}});
        p.color = rgb_to_color(rgb);
        // What the onlooker's client learns when the player joins, from here on.
        colour_notes.push_back({t.sent_to(3).size(), id, rgb});
    }
    // A new colour, as the player's SetColor would tell every client.
    void recolour(uint8_t id, uint32_t rgb) {
        t.player(id).color = rgb_to_color(rgb);
        colour_notes.push_back({t.sent_to(3).size(), id, rgb});
    }
    Map& map() { return t.server.match.map; }
    uint32_t word(Vector3i c) { return map().column(c.x, c.y)[c.z]; }
    bool is_solid(Vector3i c) { return map_is_solid(map(), c.x, c.y, c.z); }

    // A block action as the player's client sends it, standing next to the cell.
    void act(uint8_t id, uint8_t action, Vector3i c) {
        Player& p = t.player(id);
        p.tool = action == ACTION_BUILD ? TOOL_BLOCK : TOOL_SPADE;
        p.blocks = 50;
        p.position = {float(c.x) + 0.5f, float(c.y) + 0.5f, float(c.z) - 2.0f};
        t.clock->advance_ns(SECOND);
        t.deliver(handle_block_action, p, pkt::BlockAction{.player_id = id, .action = action, .cell = c});
    }
    void build(uint8_t id, Vector3i c) { act(id, ACTION_BUILD, c); }
    void destroy(uint8_t id, Vector3i c) { act(id, ACTION_DESTROY, c); }

    // A console command's replies, those that come later included (the job run to its end).
    Texts console(const std::string& line) {
        ReplyCapture capture;
        run_command_line(t.server, nullptr, line, true);
        run_job();
        Texts out = capture.lines();
        for (std::string& later : capture.later()->wait(std::chrono::milliseconds(0))) out.push_back(later);
        return out;
    }
    void run_job() {
        for (int i = 0; i < 10'000 && room->jobs_running(); ++i) emit_tick(t.server);
        ASSERT_FALSE(room->jobs_running());
    }

    // The onlooker's world: the start, with every relayed change applied by the client rules.
    Map client_world() {
        Map world = start;
        FloatingScratch scratch;
        std::array<uint32_t, MAX_PLAYERS> color{};
        const std::vector<SentPacket> sent = t.sent_to(3);
        for (size_t i = 0; i <= sent.size(); ++i) {
            for (const ColourNote& note : colour_notes)
                if (note.at == i) color[note.id] = note.rgb;
            if (i == sent.size()) break;
            const SentPacket& sp = sent[i];
            if (sp.id() == pkt::SetColor::id) {
                const auto p = decode_packet<pkt::SetColor>(sp.bytes);
                color[p.player_id] = color_to_rgb(p.color);
            } else if (sp.id() == pkt::BlockAction::id) {
                const auto p = decode_packet<pkt::BlockAction>(sp.bytes);
                apply_block_action(world, scratch, p.action, p.cell, color[p.player_id]);
            } else if (sp.id() == pkt::BlockLine::id) {
                const auto p = decode_packet<pkt::BlockLine>(sp.bytes);
                apply_block_line(world, p.start, p.end, color[p.player_id]);
            }
        }
        return world;
    }
    // Cells whose state differs between two worlds (air is air whatever its colour).
    static size_t differences(const Map& a, const Map& b) {
        size_t n = 0;
        for (size_t i = 0; i < a.blocks.size(); ++i) n += !same_cell_state(a.blocks[i], b.blocks[i]);
        return n;
    }

    TestServer t;
    std::shared_ptr<JournalRoom> room;
    Map start;
    struct ColourNote {
        size_t at;  // the number of packets the onlooker had by then
        uint8_t id;
        uint32_t rgb;
    };
    std::vector<ColourNote> colour_notes;
};

// The griefer's afternoon: the mate's pillar of two (the top falls when the
// bottom goes), the foe's block, a block of the map, and two of its own.
struct Scene {
    Vector3i mate_low{10, 10, FLOOR - 1}, mate_high{10, 10, FLOOR - 2};
    Vector3i foe_block{20, 20, FLOOR - 1};
    Vector3i map_block{30, 30, FLOOR};
    Vector3i own_a{40, 40, FLOOR - 1}, own_b{41, 40, FLOOR - 1};
};

class JournalScene : public Journal {
  protected:
    void SetUp() override {
        Journal::SetUp();
        build(1, s.mate_low);
        build(1, s.mate_high);
        build(2, s.foe_block);
        destroy(0, s.mate_low);
        destroy(0, s.foe_block);
        destroy(0, s.map_block);
        build(0, s.own_a);
        build(0, s.own_b);
    }
    Scene s;
};

TEST_F(JournalScene, GriefcheckCountsBuildsDestroysFallsAndTheOwnTeamsBlocks) {
    ASSERT_FALSE(is_solid(s.mate_high)) << "the pillar's top fell";
    const Texts expected = {"Griefcheck of Griefer, whole journal:",
                            "Built: 2",
                            "Destroyed: 3",
                            "Fell after their removals: 1",
                            "Taken from their own team: 2",
                            "At x 0-15, y 0-15: 2 changes",
                            "At x 16-31, y 16-31: 2 changes",
                            "At x 32-47, y 32-47: 2 changes"};
    struct Case {
        const char* line;
        Texts reply;
    } cases[] = {
        {"/griefcheck Griefer", expected},
        {"/griefcheck #0", expected},
        {"/griefcheck  Griefer  60 ", expected},
        {"/griefcheck Mate",
         {"Griefcheck of Mate, whole journal:", "Built: 2", "Destroyed: 0", "Fell after their removals: 0",
          "Taken from their own team: 0", "At x 0-15, y 0-15: 2 changes"}},
        {"/griefcheck Onlooker",
         {"Griefcheck of Onlooker, last 10 minutes:", "Built: 0", "Destroyed: 0", "Fell after their removals: 0",
          "Taken from their own team: 0"}},
        {"/griefcheck Nobody", {"No player or journal session of that name"}},
        {"/griefcheck #9", {"No player or journal session of that name"}},
        {"/griefcheck", {"Usage: /griefcheck NAME|#ID [MINUTES]"}},
        {"/griefcheck Griefer 0", {"Usage: /griefcheck NAME|#ID [MINUTES]"}},
    };
    for (const Case& c : cases) EXPECT_EQ(console(c.line), c.reply) << c.line;

    // Read an entry a step, the answer comes passes later and is the same.
    room->budget().entries_per_step = 1;
    ReplyCapture capture;
    run_command_line(t.server, nullptr, "/griefcheck Griefer", true);
    EXPECT_TRUE(room->jobs_running());
    run_job();
    EXPECT_EQ(capture.later()->wait(std::chrono::milliseconds(0)), expected);
}

TEST_F(JournalScene, GriefcheckWindowLeavesOutWhatCameBefore) {
    t.clock->advance_ns(5 * MINUTE);
    destroy(0, {50, 50, FLOOR});
    const Texts reply = console("/griefcheck Griefer 2");
    ASSERT_GE(reply.size(), 5u);
    EXPECT_EQ(reply[0], "Griefcheck of Griefer, last 2 minutes:");
    EXPECT_EQ(reply[1], "Built: 0");
    EXPECT_EQ(reply[2], "Destroyed: 1");
    EXPECT_EQ(reply[4], "Taken from their own team: 0");  // a map block is nobody's
}

TEST_F(JournalScene, UndoPutsBackEveryCellButThoseOthersChangedSince) {
    // The foe puts its block back itself, in another colour: that cell stays as the foe left it.
    recolour(2, 0x777777);
    build(2, s.foe_block);
    const Texts reply = console("/undo Griefer");
    EXPECT_EQ(reply, (Texts{"Undo of Griefer done: 5 cells put back", "1 cells left: changed by others since"}));
    struct Cell {
        Vector3i at;
        uint32_t word;
    } cells[] = {
        {s.mate_low, solid(MATE_COLOR)},    {s.mate_high, solid(MATE_COLOR)}, {s.foe_block, solid(0x777777)},
        {s.map_block, BLOCK_DEFAULT_SOLID}, {s.own_a, BLOCK_REMOVED},         {s.own_b, BLOCK_REMOVED},
    };
    for (const Cell& c : cells) EXPECT_TRUE(same_cell_state(word(c.at), c.word)) << c.at.x << "," << c.at.y;
    // Every client applied the same changes and holds the same world.
    EXPECT_EQ(differences(client_world(), map()), 0u);

    // The undo's own changes are journaled: a second one finds nothing to put back.
    EXPECT_EQ(console("/undo Griefer"),
              (Texts{"Undo of Griefer done: 0 cells put back", "1 cells left: changed by others since"}));
    EXPECT_EQ(console("/griefcheck Griefer")[1], "Built: 2");  // the undo is not charged to the griefer
}

TEST_F(JournalScene, UndoAndRollbackRefuseWhatTheyCannotRun) {
    struct Case {
        const char* line;
        Texts reply;
    } cases[] = {
        {"/undo", {"Usage: /undo NAME|#ID [MINUTES]"}},
        {"/undo Griefer -5", {"No player or journal session of that name"}},
        {"/undo Griefer 99999999", {"Usage: /undo NAME|#ID [MINUTES]"}},
        {"/undo Nobody", {"No player or journal session of that name"}},
        {"/undo Onlooker", {"Onlooker has changed no blocks on this map"}},
        {"/rollback", {"Usage: /rollback MINUTES"}},
        {"/rollback 0", {"Usage: /rollback MINUTES"}},
        {"/rollback ten", {"Usage: /rollback MINUTES"}},
    };
    for (const Case& c : cases) EXPECT_EQ(console(c.line), c.reply) << c.line;
    EXPECT_TRUE(is_solid(s.own_a)) << "nothing was undone";
}

TEST_F(JournalScene, AGuardInTheGameHearsOnceTheJobIsDoneAndOthersMayNotRunIt) {
    run_command_line(t.server, &t.player(1), "/undo Griefer", false);
    EXPECT_FALSE(room->undo_running());
    EXPECT_TRUE(is_solid(s.own_a)) << "a player without a role undoes nothing";

    Player& guard = t.player(2);
    guard.permissions = 1u << ROLE_GUARD;
    run_command_line(t.server, &guard, "/rollback 5", false);
    EXPECT_TRUE(is_solid(s.own_a)) << "a rollback is for moderators up";
    t.clear_sent();
    run_command_line(t.server, &guard, "/undo Griefer", false);
    run_job();
    EXPECT_EQ(system_texts(t, 2), (Texts{"Undo of Griefer done: 6 cells put back"}));
    EXPECT_FALSE(is_solid(s.own_a));
}

TEST_F(JournalScene, PlacementsLendEachColourOncePerRun) {
    t.clear_sent();
    console("/undo Griefer");
    size_t colours = 0, builds = 0;
    for (const SentPacket& sp : t.sent_to(3)) {
        colours += sp.id() == pkt::SetColor::id;
        if (sp.id() == pkt::BlockAction::id) builds += decode_packet<pkt::BlockAction>(sp.bytes).action == ACTION_BUILD;
    }
    // Three colours to put back (the mate's two blocks are one run): lent and given back each.
    EXPECT_EQ(builds, 4u);
    EXPECT_EQ(colours, 6u);
}

TEST_F(JournalScene, APlayerStillLoadingGetsTheRestoredCellsQueuedInTheirColours) {
    Player& loading = t.add_player({.id = 4, .state = STATE_MAP_SENT, .team = TEAM_SPECTATOR, .name = "Late"});
    console("/undo Griefer");
    struct Queued {
        uint8_t kind;
        Vector3i at;
        uint32_t color;  // for builds
    };
    std::vector<Queued> builds, takes;
    for (const PendingBlock& b : loading.pending_blocks)
        (b.kind == ACTION_BUILD ? builds : takes).push_back({b.kind, {b.x1, b.y1, b.z1}, b.color});
    ASSERT_EQ(builds.size(), 4u);
    const Queued expected[] = {{ACTION_BUILD, s.mate_low, MATE_COLOR},
                               {ACTION_BUILD, s.mate_high, MATE_COLOR},
                               {ACTION_BUILD, s.foe_block, FOE_COLOR},
                               {ACTION_BUILD, s.map_block, BLOCK_DEFAULT_SOLID & 0xFFFFFFu}};
    for (const Queued& e : expected) {
        const bool found = std::any_of(builds.begin(), builds.end(),
                                       [&](const Queued& q) { return q.at == e.at && q.color == e.color; });
        EXPECT_TRUE(found) << e.at.x << "," << e.at.y << "," << e.at.z;
    }
    ASSERT_EQ(takes.size(), 2u);
    EXPECT_EQ(takes[0].kind, ACTION_DESTROY);
}

TEST_F(JournalScene, AGrieferWhoLeftIsFoundByNameThoughANewcomerHasTheId) {
    Player& griefer = t.player(0);
    emit_leave(t.server, griefer);
    t.server.players.remove(0);
    add(0, "Newcomer", 0, 0x505050);
    build(0, {5, 5, FLOOR - 1});

    EXPECT_EQ(console("/griefcheck Griefer")[2], "Destroyed: 3");
    EXPECT_EQ(console("/griefcheck #0")[2], "Destroyed: 0");
    EXPECT_EQ(console("/undo Griefer")[0], "Undo of Griefer done: 6 cells put back");
    EXPECT_TRUE(is_solid({5, 5, FLOOR - 1})) << "the newcomer's block is not the griefer's";
    EXPECT_EQ(differences(client_world(), map()), 0u);
}

TEST_F(JournalScene, RollbackPutsTheWholeWorldBackAsItWas) {
    EXPECT_EQ(console("/rollback 1")[0], "Rollback of 1 minutes done: 3 cells put back");
    EXPECT_EQ(differences(start, map()), 0u);
    EXPECT_EQ(differences(client_world(), map()), 0u);
}

TEST_F(Journal, ALineIsJournaledAndUndoneCellByCell) {
    Player& p = t.player(0);
    p.tool = TOOL_BLOCK;
    p.position = p.line_start = {20.5f, 20.5f, float(FLOOR) - 3.0f};
    t.clock->advance_ns(SECOND);
    const Vector3i from{20, 20, FLOOR - 1}, to{22, 20, FLOOR - 1};
    t.deliver(handle_block_line, p, pkt::BlockLine{.player_id = 0, .start = from, .end = to});
    ASSERT_TRUE(is_solid({21, 20, FLOOR - 1}));
    EXPECT_EQ(console("/griefcheck Griefer")[1], "Built: 3");
    EXPECT_EQ(console("/undo Griefer")[0], "Undo of Griefer done: 3 cells put back");
    EXPECT_EQ(differences(start, map()), 0u);
    EXPECT_EQ(differences(client_world(), map()), 0u);
}

TEST_F(Journal, AGrenadeOfAThrowerWhoHasLeftIsChargedToItsSession) {
    // The thrower leaves with a grenade in the air; its record waits out of
    // the table, and a newcomer takes the id before the blast.
    Player& griefer = t.player(0);
    Grenade in_the_air;
    in_the_air.active = 1;
    griefer.live_grenades.push_back(in_the_air);
    emit_leave(t.server, griefer);
    std::unique_ptr<Player> departed = t.server.players.take(0);
    add(0, "Newcomer", 0, 0x505050);
    t.clock->advance_ns(SECOND);
    explode_grenade(t.server, *departed, {20.5f, 20.5f, float(FLOOR) + 0.5f});

    const Texts griefer_check = console("/griefcheck Griefer");
    ASSERT_GE(griefer_check.size(), 3u);
    EXPECT_EQ(griefer_check[2], "Destroyed: 18");  // two layers of nine within the destructible ones
    EXPECT_EQ(console("/griefcheck #0")[2], "Destroyed: 0");
    EXPECT_EQ(console("/undo Griefer")[0], "Undo of Griefer done: 18 cells put back");
    EXPECT_EQ(differences(start, map()), 0u);
}

TEST_F(Journal, AnUndoSpreadOverStepsAnswersAtTheEndAndLeavesCellsChangedMeanwhile) {
    for (int x = 4; x < 12; ++x) destroy(0, {x, 4, FLOOR});
    room->budget().cells_per_step = 2;
    ReplyCapture capture;
    run_command_line(t.server, nullptr, "/undo Griefer", true);
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_TRUE(room->undo_running());
    // The griefer goes on while the job runs: its change comes after the job's
    // reading, so the job leaves that cell and the griefer's new one alone.
    build(0, {11, 4, FLOOR});
    destroy(0, {20, 4, FLOOR});
    run_job();
    EXPECT_EQ(capture.later()->wait(std::chrono::milliseconds(0)),
              (Texts{"Undo of Griefer done: 7 cells put back", "1 cells left: changed by others since"}));
    EXPECT_FALSE(is_solid({20, 4, FLOOR}));
    EXPECT_EQ(differences(client_world(), map()), 0u);
}

TEST_F(Journal, AMapChangeStopsARunningUndo) {
    for (int x = 4; x < 12; ++x) destroy(0, {x, 4, FLOOR});
    destroy(2, {4, 8, FLOOR});
    room->budget().cells_per_step = 1;
    ReplyCapture capture;
    run_command_line(t.server, nullptr, "/undo Griefer", true);
    ASSERT_TRUE(room->undo_running());
    {
        ReplyCapture other;
        run_command_line(t.server, nullptr, "/undo Foe", true);
        EXPECT_EQ(other.lines(), (Texts{"An undo is running already; try again once it is done"}));
    }
    emit_map_start(t.server);
    EXPECT_FALSE(room->undo_running());
    EXPECT_EQ(capture.later()->wait(std::chrono::milliseconds(0)), (Texts{"Undo of Griefer stopped: the map changed"}));
    EXPECT_EQ(room->store().size(), 0u);
    // The journal starts afresh with the map: the griefer has done nothing on this one.
    EXPECT_EQ(console("/griefcheck Griefer"),
              (Texts{"Griefcheck of Griefer, last 10 minutes:", "Built: 0", "Destroyed: 0",
                     "Fell after their removals: 0", "Taken from their own team: 0"}));
}

TEST_F(Journal, CellsThatCannotBeDestroyedAreLeftAndCounted) {
    // A block set below the destructible layers (a command may), then charged
    // to the griefer by hand: the undo can place but never take it.
    const Vector3i deep{8, 8, FLOOR + 3};
    map_remove_block(map(), deep.x, deep.y, deep.z);
    map().cell_changes.clear();
    map_set_block(map(), deep.x, deep.y, deep.z, 0x112233);
    emit_blocks_changed(t.server, &t.player(0), BlockCause::Build);
    EXPECT_EQ(console("/undo Griefer"),
              (Texts{"Undo of Griefer done: 0 cells put back", "1 cells left: they cannot be changed"}));
    EXPECT_TRUE(is_solid(deep));
}

TEST_F(Journal, TheIntelFallsIntoTheGriefersHoleAndRisesWithTheUndo) {
    Match& match = t.server.match;
    match.base_position = {Vector3f{50, 50, float(FLOOR)}, Vector3f{55, 55, float(FLOOR)}};
    match.intel_position = {Vector3f{12.5f, 12.5f, float(FLOOR)}, Vector3f{40, 40, float(FLOOR)}};
    destroy(0, {12, 12, FLOOR});
    ASSERT_EQ(match.intel_position[0].z, float(FLOOR + 1)) << "the intel fell into the hole";
    EXPECT_EQ(console("/undo Griefer")[0], "Undo of Griefer done: 1 cells put back");
    EXPECT_EQ(match.intel_position[0].z, float(FLOOR));
    const auto moves = t.received<pkt::MoveObject>(3);
    ASSERT_FALSE(moves.empty());
    EXPECT_EQ(moves.back().position.z, float(FLOOR)) << "every client sees it rise";
}

TEST_F(Journal, TheBabelPlatformIsNeverTouched) {
    // A world wide enough for the platform, in babel mode; a platform block
    // gone by the griefer's hand (charged to it here, as no rule lets a
    // player take one).
    t.make_flat_map(320, 280, SIZE, FLOOR);
    t.server.match.game_mode = 2;
    room->start_map(t.server);
    const Vector3i platform{250, 250, 1};
    map_set_block(map(), platform.x, platform.y, platform.z, 0x00FFFF);
    map().cell_changes.clear();
    map_remove_block(map(), platform.x, platform.y, platform.z);
    emit_blocks_changed(t.server, &t.player(0), BlockCause::Destroy);
    EXPECT_EQ(console("/undo Griefer"),
              (Texts{"Undo of Griefer done: 0 cells put back", "1 cells left: they cannot be changed"}));
    EXPECT_FALSE(is_solid(platform));
}

TEST(JournalStoreRing, KeepsTheNewestChangesAndEachItsState) {
    JournalStore store(4);
    std::vector<CellChange> batch;
    for (uint32_t i = 0; i < 6; ++i)
        batch.push_back({.cell = i, .before = BLOCK_REMOVED, .after = solid(i), .fell = 0});
    store.append(7, 0, BlockCause::Build, batch);
    EXPECT_EQ(store.size(), 4u);
    EXPECT_EQ(store.first(), 2u);
    EXPECT_EQ(store.end(), 6u);
    for (uint64_t seq = store.first(); seq < store.end(); ++seq) {
        EXPECT_EQ(store.at(seq).cell, seq);
        EXPECT_EQ(store.at(seq).after, solid(uint32_t(seq)));
    }
    store.reset(0);
    store.append(8, 0, BlockCause::Build, batch);
    EXPECT_EQ(store.size(), 0u);
}

TEST(MapRecording, KeepsRealChangesWithTheirFallFlagOnlyWhenOn) {
    TestServer t;
    t.make_flat_map(8, 8, 8, 6);
    Map& m = t.server.match.map;
    map_set_block(m, 1, 1, 5, 0x123456);
    EXPECT_TRUE(m.cell_changes.empty()) << "off by default";

    m.record_changes = true;
    map_remove_block(m, 2, 2, 2);         // air to air: no change
    map_set_block(m, 1, 1, 5, 0x123456);  // the same block again: no change
    map_set_block(m, 1, 1, 4, 0x654321);  // on top of the first
    map_remove_block(m, 1, 1, 5);         // the support goes
    drop_floating_around(m, t.server.floating_scratch, 1, 1, 5);
    ASSERT_EQ(m.cell_changes.size(), 3u);
    const uint32_t size_z = m.size_z, size_y = m.size_y;
    auto index = [&](uint32_t x, uint32_t y, uint32_t z) { return (x * size_y + y) * size_z + z; };
    EXPECT_EQ(m.cell_changes[0].cell, index(1, 1, 4));
    EXPECT_EQ(m.cell_changes[0].after, solid(0x654321));
    EXPECT_EQ(m.cell_changes[1].before, solid(0x123456));
    EXPECT_EQ(m.cell_changes[1].fell, 0u);
    EXPECT_EQ(m.cell_changes[2].cell, index(1, 1, 4));
    EXPECT_EQ(m.cell_changes[2].fell, 1u);
}

}  // namespace
