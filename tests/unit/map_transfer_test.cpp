// Map transfers whose compression runs off the loop: the joiner receives the
// world exactly as it stood when its transfer started, and the changes made
// while it was being compressed or sent reach it replayed after its game
// state; a world reset meanwhile gives it the new world; the next world made
// ahead is swapped in by the reset. The jobs are held by the test and run
// when it says, so every interleaving is exact.
#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/jobs.h"
#include "core/map_cache.h"
#include "fixture.h"
#include "game/tick.h"
#include "game/weapon_table.h"
#include "protocol/packets.h"
#include "run/join_sequence.h"
#include "run/worker.h"
#include "scratch_dir.h"
#include "world/building.h"
#include "world/map.h"
#include "world/world.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int FLOOR = 10;
constexpr uint64_t S = 1'000'000'000ull;

// The worker thread, stopped at will: jobs wait until the test runs them.
class HeldJobs final : public JobRunner {
  public:
    void post(std::shared_ptr<Job> job) override { queue.push_back(std::move(job)); }
    bool in_background() const override { return true; }
    void run_all() {
        while (!queue.empty()) {
            std::shared_ptr<Job> job = std::move(queue.front());
            queue.pop_front();
            job->run();
            job->finish();
        }
    }
    std::deque<std::shared_ptr<Job>> queue;
};

Bytes inflate_all(const Bytes& in) {
    Bytes out(1 << 20);
    uLongf len = uLongf(out.size());
    EXPECT_EQ(uncompress(out.data(), &len, in.data(), uLong(in.size())), Z_OK);
    out.resize(len);
    return out;
}

Map decode_stream(const Map& like, const Bytes& vxl) {
    Map m;
    m.size_x = like.size_x;
    m.size_y = like.size_y;
    m.size_z = like.size_z;
    EXPECT_TRUE(map_decode_vxl(m, vxl.data(), vxl.size()));
    return m;
}

// A builder (id 0) in the game on flat ground, a joiner (id 1) just connected.
class MapTransfer : public ::testing::Test {
  protected:
    void SetUp() override {
        auto held = std::make_unique<HeldJobs>();
        jobs = held.get();
        t.server.jobs = std::move(held);
        t.make_flat_map(32, 32, 16, FLOOR);
        Player& b = t.add_player({.id = 0, .team = 0, .position = {8, 8, 7}});
        b.color = rgb_to_color(0x123456);
        t.server.match.base_position = {Vector3f{1, 1, float(FLOOR)}, Vector3f{30, 30, float(FLOOR)}};
        t.server.match.intel_position = {Vector3f{2, 28, float(FLOOR)}, Vector3f{28, 2, float(FLOOR)}};
        t.server.match.spawn_box = {SpawnBox{{3, 3, 0}, {5, 5, 0}}, SpawnBox{{25, 25, 0}, {27, 27, 0}}};
    }
    // The join steps and the game tick of one pass, as the loop runs them
    // (without the physics, so that the builder stays where it stands).
    void pass() {
        t.server.players.for_each([&](Player& p) { join_step(t.server, p); });
        game_tick(t.server);
    }
    void act(uint32_t tool, uint8_t type, Vector3i cell) {
        t.clock->advance_ns(S);  // well apart, as the block timing wants
        t.player(0).tool = tool;
        t.deliver(handle_block_action, t.player(0), pkt::BlockAction{.player_id = 0, .action = type, .cell = cell});
    }
    Bytes received_map(uint8_t id) {
        Bytes out;
        for (auto& p : t.sent_to(id, pkt::ID_MAP_CHUNK)) out.insert(out.end(), p.bytes.begin() + 1, p.bytes.end());
        return out;
    }
    // What player id received after its StateData, world updates left out.
    std::vector<SentPacket> after_state(uint8_t id) {
        std::vector<SentPacket> out;
        bool seen = false;
        for (const SentPacket& p : t.sent_to(id)) {
            if (seen && p.id() != pkt::ID_WORLD_UPDATE) out.push_back(p);
            seen = seen || p.id() == pkt::ID_STATE_DATA;
        }
        return out;
    }
    Map& map() { return t.server.match.map; }

    TestServer t;
    HeldJobs* jobs = nullptr;
};

TEST_F(MapTransfer, TheJoinerGetsTheWorldOfItsStartAndTheChangesSinceReplayed) {
    Player& joiner = t.add_player({.id = 1, .state = STATE_CONNECTED, .team = TEAM_SPECTATOR});
    joiner.pending_blocks.push_back(PendingBlock{});  // from before: the map taken holds it
    const Bytes at_start = map_write_vxl(map());
    pass();
    // The snapshot is taken and handed off; the loop goes on without it.
    EXPECT_EQ(joiner.state, STATE_CONNECTED);
    EXPECT_TRUE(joiner.pending_blocks.empty());
    EXPECT_EQ(jobs->queue.size(), 1u);
    EXPECT_TRUE(t.sent_to(1).empty());

    // Blocks change while the compression waits, and in the passes after.
    act(TOOL_BLOCK, ACTION_BUILD, {8, 8, FLOOR - 1});
    act(TOOL_SPADE, ACTION_DESTROY, {9, 8, FLOOR});
    pass();
    EXPECT_EQ(joiner.state, STATE_CONNECTED);
    EXPECT_EQ(joiner.pending_blocks.size(), 2u);
    EXPECT_TRUE(t.received<pkt::BlockAction>(1).empty());  // queued, not sent

    jobs->run_all();
    pass();
    ASSERT_EQ(joiner.state, STATE_MAP_SENDING);
    act(TOOL_BLOCK, ACTION_BUILD, {8, 9, FLOOR - 1});  // while the chunks go out
    pass();
    pass();
    ASSERT_EQ(joiner.state, STATE_GAME_STATE_SENT);
    EXPECT_TRUE(joiner.pending_blocks.empty());

    // The map is the world as it stood when the transfer started.
    const Bytes got = inflate_all(received_map(1));
    EXPECT_EQ(got, at_start);
    EXPECT_NE(got, map_write_vxl(map()));
    EXPECT_EQ(decode_packet<pkt::MapStart>(t.sent_to(1, pkt::ID_MAP_START)[0].bytes).size, received_map(1).size());

    // Then each change, in order, in the builder's colour.
    const std::vector<SentPacket> after = after_state(1);
    ASSERT_EQ(after.size(), 9u);
    const Vector3i cells[] = {{8, 8, FLOOR - 1}, {9, 8, FLOOR}, {8, 9, FLOOR - 1}};
    const uint8_t types[] = {ACTION_BUILD, ACTION_DESTROY, ACTION_BUILD};
    Map joined = decode_stream(map(), got);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(after[3 * i].id(), pkt::ID_SET_COLOR);
        ASSERT_EQ(after[3 * i + 1].id(), pkt::ID_BLOCK_ACTION);
        EXPECT_EQ(after[3 * i + 2].id(), pkt::ID_SET_COLOR);
        const auto a = decode_packet<pkt::BlockAction>(after[3 * i + 1].bytes);
        EXPECT_EQ(a.cell, cells[i]);
        EXPECT_EQ(a.action, types[i]);
        if (a.action == ACTION_BUILD)
            map_set_block(joined, a.cell.x, a.cell.y, a.cell.z, 0x123456);
        else
            map_remove_block(joined, a.cell.x, a.cell.y, a.cell.z);
    }
    // Replayed onto the map it received, the joiner has the world as it is.
    EXPECT_EQ(map_write_vxl(joined), map_write_vxl(map()));
}

TEST_F(MapTransfer, JoinersWhileACompressionRunsShareItWhenNothingChangedAndTakeTheirOwnWhenSomethingDid) {
    Player& first = t.add_player({.id = 1, .state = STATE_CONNECTED, .team = TEAM_SPECTATOR});
    pass();
    Player& second = t.add_player({.id = 2, .state = STATE_CONNECTED, .team = TEAM_SPECTATOR});
    pass();
    EXPECT_EQ(jobs->queue.size(), 1u);  // the same snapshot: one compression
    act(TOOL_BLOCK, ACTION_BUILD, {8, 8, FLOOR - 1});
    Player& third = t.add_player({.id = 3, .state = STATE_CONNECTED, .team = TEAM_SPECTATOR});
    const Bytes now = map_write_vxl(map());
    pass();
    EXPECT_EQ(jobs->queue.size(), 2u);
    jobs->run_all();
    pass();
    for (Player* p : {&first, &second, &third}) EXPECT_EQ(p->state, STATE_MAP_SENDING) << int(p->id);
    EXPECT_EQ(first.map_chunks.front().packet.shared(), second.map_chunks.front().packet.shared());
    pass();
    EXPECT_EQ(received_map(1), received_map(2));
    EXPECT_EQ(inflate_all(received_map(3)), now);
    EXPECT_EQ(first.pending_blocks.size(), 1u);  // replayed after its game state
    EXPECT_TRUE(third.pending_blocks.empty());
    // Nothing changed since: the next joiner takes the kept chunks at once.
    t.add_player({.id = 4, .state = STATE_CONNECTED, .team = TEAM_SPECTATOR});
    pass();
    EXPECT_TRUE(jobs->queue.empty());
    EXPECT_EQ(t.player(4).state, STATE_MAP_SENDING);
}

// ---------------------------------------------------------------------------

// The same, with the next world on disk: a 32 x 32 x 16 map with its ground at
// z = 12, and the settings that make the reset choose it.
class MapTransferReset : public MapTransfer {
  protected:
    void SetUp() override {
        MapTransfer::SetUp();
        write_world(12, 0x00AA00);
        std::ofstream(dir.file("next.json")) << R"({"team1_start": [3, 3], "team1_end": [5, 5], "team2_start": [25, 25],
            "team2_end": [27, 27], "fog_color": [1, 2, 3], "author": "Test", "map_size": [32, 32, 16]})";
        t.server.config.map_list = {dir.file("next")};
        t.server.config.server_name = "Test";
        t.server.config.team2_name = "Green";
        t.server.config.team1_color = Color{1, 2, 3};
        t.server.config.team2_color = Color{4, 5, 6};
    }
    // Writes the next world's file: flat ground from the given height.
    void write_world(int ground, uint32_t color) {
        Map m;
        m.size_x = m.size_y = 32;
        m.size_z = 16;
        map_allocate(m, BLOCK_REMOVED);
        for (int x = 0; x < 32; ++x)
            for (int y = 0; y < 32; ++y)
                for (int z = ground; z < 16; ++z) m.column(x, y)[z] = BLOCK_SOLID_BIT | color;
        file_bytes = map_write_vxl(m);
        std::ofstream(dir.file("next.vxl"), std::ios::binary)
            .write(reinterpret_cast<const char*>(file_bytes.data()), std::streamsize(file_bytes.size()));
    }
    void reset() {
        t.server.players.for_each([](Player& p) {
            if (p.state != STATE_LEFT) p.state = STATE_CONNECTED;
        });
        ASSERT_EQ(world_reset(t.server, 32, true), WorldResetOutcome::Ready);
    }
    ScratchDir dir;
    Bytes file_bytes;
};

TEST_F(MapTransferReset, AResetWhileTheMapIsCompressedOrSentGivesTheNewWorld) {
    Player& waiting = t.add_player({.id = 1, .state = STATE_CONNECTED, .team = TEAM_SPECTATOR});
    Player& sending = t.add_player({.id = 2, .state = STATE_CONNECTED, .team = TEAM_SPECTATOR});
    pass();
    jobs->run_all();
    t.add_player({.id = 3, .state = STATE_CONNECTED, .team = TEAM_SPECTATOR});
    act(TOOL_BLOCK, ACTION_BUILD, {8, 8, FLOOR - 1});  // a new snapshot for #3
    pass();
    ASSERT_EQ(waiting.state, STATE_MAP_SENDING);  // announced, chunks not yet out
    ASSERT_EQ(sending.state, STATE_MAP_SENDING);
    ASSERT_EQ(t.player(3).state, STATE_CONNECTED);  // its compression still waits
    ASSERT_EQ(jobs->queue.size(), 1u);
    t.clear_sent();

    reset();
    EXPECT_TRUE(waiting.map_chunks.empty());
    EXPECT_EQ(t.player(3).map_job, nullptr);
    jobs->run_all();  // the old world's compression and the next world's preparation
    for (int i = 0; i < 5; ++i) {
        jobs->run_all();
        pass();
    }
    for (uint8_t id : {0, 1, 2, 3}) {
        SCOPED_TRACE(int(id));
        EXPECT_EQ(t.player(id).state, STATE_GAME_STATE_SENT);
        auto starts = t.received<pkt::MapStart>(id);
        ASSERT_EQ(starts.size(), 1u);  // only the new world's
        EXPECT_EQ(starts[0].size, received_map(id).size());
        EXPECT_EQ(inflate_all(received_map(id)), file_bytes);
    }
}

TEST_F(MapTransferReset, TheNextWorldMadeAheadIsSwappedInUnlessItsFileChanged) {
    reset();  // loads the file, has it compressed, and made again ahead of the next reset
    ASSERT_EQ(jobs->queue.size(), 2u);
    jobs->run_all();
    EXPECT_EQ(map_write_vxl(map()), file_bytes);
    map_set_block(map(), 4, 4, 5, 0xFFFFFF);  // play changes the world meanwhile

    t.take_log();
    const uint64_t compressions = t.server.map_cache.compressions;
    reset();
    const std::string log = t.take_log();
    // The same lines as a load from the file.
    for (const char* line : {"STATUS: Loading map", "STATUS: Finished loading map", "STATUS: Transforming map from VXL",
                             "STATUS: Finished transforming map"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    EXPECT_EQ(map_write_vxl(map()), file_bytes);  // the world as the file has it
    // Its compression came with it: a joiner needs no new one.
    t.add_player({.id = 1, .state = STATE_CONNECTED, .team = TEAM_SPECTATOR});
    pass();
    EXPECT_EQ(t.server.map_cache.compressions, compressions);
    EXPECT_EQ(t.player(1).state, STATE_MAP_SENDING);
    pass();
    EXPECT_EQ(inflate_all(received_map(1)), file_bytes);
    jobs->run_all();

    // The file rewritten after the world was made ahead: the reset reads it anew.
    write_world(9, 0x0000BB);
    reset();
    EXPECT_EQ(map_write_vxl(map()), file_bytes);
    EXPECT_EQ(map_top_z(map(), 0, 0), 9);
}

// Between resets only one store is held: the next world waits as its file's
// bytes, its stream and its compression, and the reset decodes the bytes into
// the store of the world that goes. The world is the file's to the last
// hidden colour (a file may colour cells that no stream would), and the
// stream and compression made ahead stand for it: nothing is serialised or
// compressed again, and a joiner receives the stream of that world. From the
// second such reset on, the store came from the same bytes and only the
// columns play changed are decoded again. The same for a file cut short,
// whose columns past the cut stand as solid ground.
TEST_F(MapTransferReset, TheNextWorldWaitsAsItsFileAndIsDecodedIntoTheStoreThatGoes) {
    // Every cell of each column coloured, the hidden ones too: one span
    // from z = 12 to the bottom, one colour word a cell.
    Bytes whole;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            whole.insert(whole.end(), {0, 12, 15, 0});
            for (int z = 12; z < 16; ++z) whole.insert(whole.end(), {uint8_t(x), uint8_t(y), uint8_t(z * 16), 0});
        }
    struct Case {
        const char* name;
        Bytes file;
    };
    const Case cases[] = {
        {"whole", whole},
        {"cut short in row 20", Bytes(whole.begin(), whole.begin() + (20 * 32 + 5) * 20 + 9)},
    };
    uint8_t joiner = 1;  // a new one for each joining
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        t.clear_sent();
        std::ofstream(dir.file("next.vxl"), std::ios::binary)
            .write(reinterpret_cast<const char*>(c.file.data()), std::streamsize(c.file.size()));
        Map from_file;
        from_file.size_x = from_file.size_y = 32;
        from_file.size_z = 16;
        static_cast<void>(map_decode_vxl(from_file, c.file.data(), c.file.size()));
        ASSERT_EQ(map_get_color(from_file, 3, 4, 14), 0xE00403u);  // hidden, and not the default colour

        reset();  // loads the file, has it compressed, and made again ahead of the next reset
        jobs->run_all();
        ASSERT_TRUE(t.server.next_world && t.server.next_world->done());
        EXPECT_EQ(t.server.next_world->result()->source->bytes, c.file);
        map_set_block(map(), 4, 4, 5, 0xFFFFFF);  // play changes the world meanwhile
        map_remove_block(map(), 7, 7, 13);
        const uint32_t* store = map().blocks.data();

        const uint64_t compressions = t.server.map_cache.compressions;
        // The stream made ahead, with what the worker serialised for it.
        const uint64_t columns = t.server.next_world->result()->stream.columns_written;
        reset();
        EXPECT_EQ(map().blocks.data(), store);  // the store of the world that went
        EXPECT_TRUE(map().blocks == from_file.blocks);
        EXPECT_TRUE(t.server.map_cache.stream.current(map()));
        EXPECT_EQ(t.server.map_cache.stream.columns_written, columns);  // nothing since
        const uint8_t first = joiner++;
        t.add_player({.id = first, .state = STATE_CONNECTED, .team = TEAM_SPECTATOR});
        pass();
        pass();
        EXPECT_EQ(t.server.map_cache.compressions, compressions);
        EXPECT_EQ(inflate_all(received_map(first)), map_write_vxl(from_file));

        // A change after the reset reaches the next joiner through the stream
        // made ahead, brought up to date column by column.
        jobs->run_all();
        map_set_block(map(), 8, 8, 11, 0x123456);
        Map changed = from_file;
        map_set_block(changed, 8, 8, 11, 0x123456);
        const uint8_t second = joiner++;
        t.add_player({.id = second, .state = STATE_CONNECTED, .team = TEAM_SPECTATOR});
        for (int i = 0; i < 3; ++i) {
            pass();
            jobs->run_all();
        }
        EXPECT_EQ(inflate_all(received_map(second)), map_write_vxl(changed));

        // The next reset: the world made ahead shares the bytes of the world
        // in use, and the columns play changed, hidden cells, emptied and
        // solid ground columns among them, are decoded again; a write behind
        // the store's back survives, since only changed columns are.
        EXPECT_EQ(t.server.next_world->result()->source, map().source);
        for (int z = 0; z < 14; ++z) map_remove_block(map(), 30, 25, z);
        map_remove_block(map(), 3, 4, 14);
        map_remove_block(map(), 5, 20, 15);  // in the column the short file stops in
        map_set_block(map(), 0, 31, 0, 0x010203);
        map().column(9, 9)[15] = BLOCK_SOLID_BIT | 0x00ABCD;
        reset();
        EXPECT_EQ(map().blocks.data(), store);
        EXPECT_EQ(map().column(9, 9)[15], BLOCK_SOLID_BIT | 0x00ABCDu);
        map().column(9, 9)[15] = from_file.column(9, 9)[15];
        EXPECT_TRUE(map().blocks == from_file.blocks);
        EXPECT_TRUE(t.server.map_cache.stream.current(map()));
    }
}

// The next world made ahead on the worker, then the file spoiled before the
// reset that would use it: the world made ahead is not taken, the file is
// skipped, and with no other map the match starts again on the world as it
// stands, which is what a joiner then receives. The same when the file was
// gone before the worker came to it, and when only the settings went bad
// (the world made ahead would do, its spawn boxes would not).
TEST_F(MapTransferReset, AMapSpoiledAfterItWasMadeAheadIsSkippedAndTheWorldGoesOn) {
    struct Case {
        const char* name;
        bool before_the_worker;  // spoiled before the preparation runs
        std::function<void(const ScratchDir&)> spoil;
        std::string why;  // the ERROR line of the load
    };
    const std::string outside = R"({"team1_start": [3, 3], "team1_end": [40, 5], "map_size": [32, 32, 16]})";
    const Case cases[] = {
        {"removed", false, [](const ScratchDir& d) { std::remove(d.file("next.vxl").c_str()); },
         "with error: No such file or directory"},
        {"made a folder", false,
         [](const ScratchDir& d) {
             std::remove(d.file("next.vxl").c_str());
             std::filesystem::create_directory(d.file("next.vxl"));
         },
         "with error: Is a directory"},
        {"removed before the worker read it", true,
         [](const ScratchDir& d) { std::remove(d.file("next.vxl").c_str()); }, "with error: No such file or directory"},
        {"spawn boxes outside", false,
         [&outside](const ScratchDir& d) { std::ofstream(d.file("next.json")) << outside; },
         "ERROR: Map spawn ranges are outside of map limits"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        std::filesystem::remove_all(dir.file("next.vxl"), ec);
        write_world(12, 0x00AA00);
        std::ofstream(dir.file("next.json"))
            << R"({"team1_start": [3, 3], "team1_end": [5, 5], "map_size": [32, 32, 16]})";
        t.server.running = 1;
        reset();  // the world of the file, and the same made again ahead of the next reset
        if (c.before_the_worker) c.spoil(dir);
        jobs->run_all();
        if (!c.before_the_worker) c.spoil(dir);
        map_set_block(map(), 4, 4, 5, 0xFFFFFF);  // play changed the world meanwhile
        const Bytes as_it_stands = map_write_vxl(map());
        const uint64_t generation = map().generation;
        t.server.match.team_score = {3, 1};
        t.take_log();

        testing::internal::CaptureStderr();
        reset();
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_EQ(t.server.running, 1);
        EXPECT_EQ(t.server.fatal_status, 0);
        EXPECT_EQ(map().generation, generation);  // the same store, as it stood
        EXPECT_EQ(map_write_vxl(map()), as_it_stands);
        EXPECT_EQ(t.server.match.team_score, (std::array<uint8_t, 2>{0, 0}));  // a new match
        EXPECT_NE(errors.find(c.why), std::string::npos) << errors;
        EXPECT_NE(errors.find("ERROR: Map " + dir.file("next") + " cannot be used. Skipping it"), std::string::npos)
            << errors;
        EXPECT_NE(errors.find("ERROR: No map of the rotation can be used. Restarting the match on "), std::string::npos)
            << errors;

        // Everyone rejoins and receives that world.
        t.clear_sent();
        for (int i = 0; i < 4; ++i) {
            jobs->run_all();
            pass();
        }
        EXPECT_EQ(t.player(0).state, STATE_GAME_STATE_SENT);
        EXPECT_EQ(inflate_all(received_map(0)), as_it_stands);
    }
}

// ---------------------------------------------------------------------------

// A job that records when it ran, for the worker thread's order.
class Recording final : public Job {
  public:
    Recording(std::mutex& m, std::vector<int>& order, int n) : m_(m), order_(order), n_(n) {}
    void run() override {
        std::lock_guard<std::mutex> g(m_);
        order_.push_back(n_);
    }

  private:
    std::mutex& m_;
    std::vector<int>& order_;
    int n_;
};

TEST(Worker, RunsJobsOneAfterAnotherInTheOrderPosted) {
    std::mutex m;
    std::vector<int> order;
    std::vector<std::shared_ptr<Recording>> posted;
    {
        WorkerThread worker;
        EXPECT_TRUE(worker.in_background());
        for (int i = 0; i < 50; ++i) {
            posted.push_back(std::make_shared<Recording>(m, order, i));
            worker.post(posted.back());
        }
        // Bounded: the last job is done within ten seconds on any machine.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!posted.back()->done() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        ASSERT_TRUE(posted.back()->done());
    }  // joined here
    std::lock_guard<std::mutex> g(m);
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[size_t(i)], i);
    for (auto& job : posted) EXPECT_TRUE(job->done());
}

TEST(Worker, AJoinWithTheRealThreadDeliversTheMap) {
    TestServer t;
    t.server.jobs = std::make_unique<WorkerThread>();
    t.make_flat_map(64, 64, 32, 20);
    Player& p = t.add_player({.id = 0, .state = STATE_CONNECTED, .team = TEAM_SPECTATOR});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (p.state == STATE_CONNECTED && std::chrono::steady_clock::now() < until) {
        join_step(t.server, p);
        std::this_thread::yield();
    }
    ASSERT_EQ(p.state, STATE_MAP_SENDING);
    join_step(t.server, p);
    Bytes got;
    for (auto& s : t.sent_to(0, pkt::ID_MAP_CHUNK)) got.insert(got.end(), s.bytes.begin() + 1, s.bytes.end());
    EXPECT_EQ(inflate_all(got), map_write_vxl(t.server.match.map));
    t.server.jobs.reset();  // joins the thread before the server goes
}

}  // namespace
