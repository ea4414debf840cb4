// The match recorder on a test server with a settable clock: what a file
// holds and when, its frames closed on time, the space cap taking only the
// recorder's own oldest files, and writes that fail or fall behind stopping
// the recording, never the game.
#include <gtest/gtest.h>

#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "events/emit.h"
#include "fixture.h"
#include "game/chat.h"
#include "game/position.h"
#include "log/messages.h"
#include "log_lines.h"
#include "protocol/packets.h"
#include "protocol/send.h"
#include "recording/format.h"
#include "recording/recorder.h"
#include "recording/recording_files.h"
#include "recording_contents.h"
#include "run/connection.h"
#include "run/join_sequence.h"
#include "scratch_dir.h"
#include "world/vxl_stream.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t STEP_NS = 16'700'000;  // about one game step

size_t count_lines_with(const std::string& log, const std::string& part) {
    size_t n = 0;
    for (const std::string& line : split_lines(log)) n += line.find(part) != std::string::npos;
    return n;
}

std::vector<std::string> recordings_in(const std::string& folder) {
    std::vector<std::string> names;
    for (const RecordingFile& f : list_recordings(folder)) names.push_back(f.name);
    return names;
}

// The packets of a keyframe, each as its bytes.
std::vector<std::vector<uint8_t>> whole_keyframe_packets(const Record& r) {
    size_t read_up_to = 0;
    auto out = keyframe_packets(r, &read_up_to);
    EXPECT_EQ(read_up_to, r.payload.size()) << "a keyframe is whole packets, each with its length";
    return out;
}

// The compressed frames the file holds whole.
size_t whole_frames(const std::string& path) {
    const std::string bytes = read_text(path);
    RecordingReader reader;
    if (reader.open(path) != RecordingOpenError::None) return 0;
    size_t at = 16 + reader.header().json.size(), frames = 0;
    while (at < bytes.size()) {
        const size_t size = ZSTD_findFrameCompressedSize(bytes.data() + at, bytes.size() - at);
        if (ZSTD_isError(size)) break;
        at += size;
        frames++;
    }
    return frames;
}

// Fails every write while on, as a full disk does.
bool disk_full = false;
bool write_or_fail(int fd, const uint8_t* data, size_t size, std::string& error) {
    if (disk_full) {
        error = std::strerror(ENOSPC);
        return false;
    }
    return ::write(fd, data, size) == ssize_t(size);
}

// A writer that never gets round to it: everything posted stays queued.
class StalledWriter final : public RecordingWriter {
  public:
    void post(RecordingBatch batch) override { queued_ += batch.bytes(); }
    void take_reports(std::vector<RecordingReport>&) override {}
    void drain() override {}
    size_t queued_bytes() const override { return queued_; }

  private:
    size_t queued_ = 0;
};

class RecorderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        t.make_flat_map(64, 64, 32, 20);
        t.server.match.map_name = "flat: test/../map";
        t.server.match.game_mode_name = "ctf";
        t.server.config.server_name = "Recorded";
        t.server.config.recording_folder = dir.file("recordings");
        t.server.config.recording_max_megabytes = 1024;
        disk_full = false;
    }

    MatchRecorder& install(std::unique_ptr<RecordingWriter> writer = nullptr) {
        if (!writer) writer = std::make_unique<InlineRecordingWriter>(write_or_fail);
        recorder = install_recorder(t.server, std::move(writer));
        return *recorder;
    }

    // Game steps over the given time, as the loop makes them.
    void play_for(double seconds) { play_until(t.clock->now_ns() + uint64_t(seconds * 1e9)); }
    void play_until(uint64_t end) {
        while (t.clock->now_ns() < end) {
            t.clock->advance_ns(STEP_NS);
            emit_tick(t.server);
        }
    }

    std::string only_file() {
        auto names = recordings_in(folder());
        EXPECT_EQ(names.size(), 1u);
        return names.empty() ? std::string() : folder() + "/" + names[0];
    }
    std::string folder() const { return t.server.config.recording_folder; }

    ScratchDir dir;
    TestServer t;
    std::shared_ptr<MatchRecorder> recorder;
};

TEST_F(RecorderTest, AMatchIsWrittenWithItsHeaderMapKeyframesPacketsAndEnd) {
    t.add_player({.id = 0, .team = 0, .name = "Alpha", .position = {10, 10, 19}});
    t.add_player({.id = 3, .team = 1, .name = "Bravo", .position = {40, 40, 19}});
    t.add_player({.id = 5, .state = STATE_MAP_SENDING, .team = TEAM_SPECTATOR, .name = "Loading"});
    install();
    // The world as the recording began, serialised on its own.
    VxlStream own;
    own.update(t.server.match.map);
    std::vector<uint8_t> vxl;
    for (const RowPtr& row : own.snapshot()->rows) vxl.insert(vxl.end(), row->bytes.begin(), row->bytes.end());

    play_for(1.0);
    pkt::ChatMessage chat;
    chat.player_id = 0;
    chat.text.value = std::string("hello", 6);
    broadcast(t.server, Group::InGame, chat);
    // Sent to one player only: not what a spectator receives.
    send_to(t.server, t.player(3), chat);
    play_for(31.0);
    remove_recorder(t.server);

    RecordingContents f = read_recording(only_file());
    ASSERT_EQ(f.error, RecordingOpenError::None);
    EXPECT_FALSE(f.cut_short);
    EXPECT_FALSE(f.damaged);
    EXPECT_EQ(f.header["server"], "Recorded");
    EXPECT_EQ(f.header["map"], "flat: test/../map");
    EXPECT_EQ(f.header["mode"], "ctf");
    EXPECT_EQ(f.header["teams"][1]["name"], "Red");
    EXPECT_EQ(f.header["teams"][0]["color"], nlohmann::json::array({255, 0, 0}));
    EXPECT_EQ(f.header["start_unix_ms"], 1'700'000'000'000ull);
    EXPECT_EQ(f.header["start"], "2023-11-14T22:13:20Z");
    ASSERT_EQ(f.header["players"].size(), 3u);
    EXPECT_EQ(f.header["players"][1]["name"], "Bravo");
    EXPECT_EQ(f.header["players"][1]["team"], 1);

    ASSERT_FALSE(f.records.empty());
    const Record& map = f.records.front();
    ASSERT_EQ(map.kind, uint8_t(RecordKind::Map));
    ASSERT_EQ(map.payload.size(), 6 + vxl.size());
    EXPECT_EQ(map.payload[0] | (map.payload[1] << 8), 64);
    EXPECT_EQ(map.payload[4] | (map.payload[5] << 8), 32);
    EXPECT_TRUE(std::equal(vxl.begin(), vxl.end(), map.payload.begin() + 6)) << "the world at the start";

    // Keyframes at the start and every 15 s: the players in the game and the state.
    auto keyframes = f.of_kind(RecordKind::Keyframe);
    ASSERT_EQ(keyframes.size(), 3u);
    EXPECT_EQ(keyframes[0]->time_ms, 0u);
    EXPECT_NEAR(keyframes[1]->time_ms, 15000, 20);
    EXPECT_NEAR(keyframes[2]->time_ms, 30000, 40);
    auto packets = whole_keyframe_packets(*keyframes[1]);
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(decode_packet<pkt::ExistingPlayer>(packets[0]).name.value, "Alpha");
    EXPECT_EQ(decode_packet<pkt::ExistingPlayer>(packets[1]).player_id, 3);
    ASSERT_EQ(packets[2][0], pkt::ID_STATE_DATA);
    EXPECT_EQ(decode_packet<pkt::StateData>(packets[2]).player_id, RECORDING_VIEWER_ID);
    EXPECT_EQ(decode_packet<pkt::StateData>(packets[2]).score_limit, 10);

    // The broadcast once, as sent; the reply to one player not at all.
    auto chats = f.of_kind(RecordKind::Packet, pkt::ID_CHAT_MESSAGE);
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_EQ(chats[0]->payload, packet_bytes(chat));
    EXPECT_NEAR(chats[0]->time_ms, 1000, 20);

    // A spectator's world updates, 20 a second on the steps' grid, that see everyone.
    auto updates = f.of_kind(RecordKind::Packet, pkt::ID_WORLD_UPDATE);
    EXPECT_NEAR(double(updates.size()), 32.0 * 20, 3);
    for (size_t i = 1; i < updates.size(); ++i) {
        const uint32_t gap = updates[i]->time_ms - updates[i - 1]->time_ms;
        EXPECT_GE(gap, 33u) << i;
        EXPECT_LE(gap, 67u) << i;
    }
    auto seen = decode_packet<pkt::WorldUpdate>(updates.back()->payload);
    EXPECT_EQ(seen.entries[3].position.x, 40.0f);
    EXPECT_EQ(seen.entries[0].position.y, 10.0f);

    // Stamps never go back, and the End record comes last with its reason.
    for (size_t i = 1; i < f.records.size(); ++i) EXPECT_GE(f.records[i].time_ms, f.records[i - 1].time_ms);
    const Record& end = f.records.back();
    ASSERT_EQ(end.kind, uint8_t(RecordKind::End));
    EXPECT_EQ(nlohmann::json::parse(end.payload)["reason"], "server stop");
    EXPECT_FALSE(t.server.packet_sink);
}

// The file as it stands while the match goes on: a frame closes every 5 s,
// and until then the records after the last close are not all readable.
TEST_F(RecorderTest, FramesCloseEveryFiveSeconds) {
    t.add_player({.id = 1, .team = 0});
    install();
    const uint64_t start = t.clock->now_ns();
    for (int frame = 1; frame <= 3; ++frame) {
        play_until(start + uint64_t(frame) * FRAME_INTERVAL_NS - 100'000'000);
        EXPECT_EQ(whole_frames(only_file()), size_t(frame - 1)) << "frame " << frame << " still open";
        play_until(start + uint64_t(frame) * FRAME_INTERVAL_NS + 20'000'000);
        EXPECT_EQ(whole_frames(only_file()), size_t(frame)) << "frame " << frame << " closed";
        RecordingContents after = read_recording(only_file());
        EXPECT_FALSE(after.cut_short) << "frame " << frame << " closed";
        ASSERT_FALSE(after.records.empty());
        // Everything up to the close is there.
        EXPECT_GE(after.records.back().time_ms, uint32_t(frame * 5000 - 60)) << frame;
        EXPECT_LT(after.records.back().time_ms, uint32_t(frame * 5000 + 60)) << frame;
    }
}

// A match end closes the file; the next map starts the next one.
TEST_F(RecorderTest, EachMatchGoesToAFileOfItsOwn) {
    t.add_player({.id = 1, .team = 0});
    install();
    play_for(2);
    emit_match_end(t.server, 0);
    t.clock->advance_s(1);
    emit_map_start(t.server);
    play_for(2);
    // A reset with no match end before it.
    t.clock->advance_s(1);
    emit_map_start(t.server);
    play_for(1);
    remove_recorder(t.server);

    auto names = recordings_in(folder());
    ASSERT_EQ(names.size(), 3u);
    const char* reasons[] = {"match end", "world reset", "server stop"};
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_NE(names[i].find("-flat__test____map.tskrec"), std::string::npos) << names[i];
        RecordingContents f = read_recording(folder() + "/" + names[i]);
        ASSERT_FALSE(f.records.empty());
        EXPECT_EQ(f.records.front().kind, uint8_t(RecordKind::Map));
        EXPECT_EQ(f.records.back().kind, uint8_t(RecordKind::End));
        EXPECT_EQ(nlohmann::json::parse(f.records.back().payload)["reason"], reasons[i]) << names[i];
    }
    // Nothing of the time between the match end and the next map.
    RecordingContents first = read_recording(folder() + "/" + names[0]);
    EXPECT_LE(first.records.back().time_ms, 2100u);
}

TEST_F(RecorderTest, TheSpaceCapRemovesTheOldestOfTheRecordersOwnFilesOnly) {
    fs::create_directories(folder());
    const std::string old_files[] = {"20230101-000000-a.tskrec", "20230101-000000.2-a.tskrec",
                                     "20230102-120000-b.tskrec"};
    const std::string foreign[] = {"notes.txt", "20230101-000000-a.tskrec.bak", "19990101-000000-x.rec"};
    for (const std::string& name : old_files) write_text(folder() + "/" + name, std::string(400'000, 'r'));
    for (const std::string& name : foreign) write_text(folder() + "/" + name, std::string(2'000'000, 'f'));
    t.server.config.recording_max_megabytes = 1;
    install();
    // The three old ones pass a megabyte: the oldest goes, the foreign files
    // (bigger than the cap themselves) stay.
    auto names = recordings_in(folder());
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0], old_files[1]);
    EXPECT_EQ(names[1], old_files[2]);
    for (const std::string& name : foreign) EXPECT_TRUE(fs::exists(folder() + "/" + name)) << name;
    const std::string log = t.take_log();
    EXPECT_EQ(count_lines_with(log, "Removed the old recording " + folder() + "/" + old_files[0]), 1u) << log;
    EXPECT_EQ(count_lines_with(log, "Removed the old recording"), 1u) << log;
    remove_recorder(t.server);
}

TEST(RecordingFiles, NamesAreMadeFromTheStartAndTheMapAndKnownAgain) {
    const struct {
        const char* map;
        unsigned same_second;
        const char* name;
    } cases[] = {
        {"hallway", 1, "20270102-093005-hallway.tskrec"},
        {"two words/../x", 1, "20270102-093005-two_words____x.tskrec"},
        {"", 1, "20270102-093005-map.tskrec"},
        {"a", 3, "20270102-093005.3-a.tskrec"},
        {"0123456789012345678901234567890123456789tail", 1,
         "20270102-093005-0123456789012345678901234567890123456789.tskrec"},
    };
    for (const auto& c : cases) {
        const std::string name = recording_file_name(1798882205, c.map, c.same_second);
        EXPECT_EQ(name, c.name);
        EXPECT_TRUE(is_recording_file_name(name)) << name;
    }
    for (const char* other : {"notes.txt", "20270102-093005-a.tskrec.bak", "2027010-093005-a.tskrec",
                              "20270102-093005-.tskrec", "20270102-093005-a b.tskrec", "20270102-093005.-a.tskrec",
                              "x20270102-093005-a.tskrec", "20270102-093005-../a.tskrec", "20270102-093005-a.rec"})
        EXPECT_FALSE(is_recording_file_name(other)) << other;
    // Oldest first, the second file of a second after the first.
    EXPECT_LT(recording_file_name(1798882205, "z"), recording_file_name(1798882205, "a", 2));
}

// A write that fails (a full disk) stops the recording with one line; the
// game goes on, the file is readable up to the failure, and the next match
// is recorded again.
TEST_F(RecorderTest, AFailedWriteStopsTheRecordingNotTheGame) {
    t.add_player({.id = 1, .team = 0});
    t.add_player({.id = 2, .team = 1});
    install();
    play_for(6);  // one frame closed
    disk_full = true;
    testing::internal::CaptureStderr();
    play_for(6);
    pkt::ChatMessage chat;
    chat.text.value = std::string("still on", 9);
    t.clear_sent();
    broadcast(t.server, Group::InGame, chat);
    EXPECT_EQ(t.received<pkt::ChatMessage>(2).size(), 1u) << "the game goes on";
    play_for(6);
    EXPECT_FALSE(recorder->recording());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(split_lines(err).size(), 1u) << err;
    EXPECT_EQ(count_lines_with(err, "ERROR: Recording " + only_file() + " stopped: " + std::strerror(ENOSPC)), 1u)
        << err;

    RecordingContents f = read_recording(only_file());
    ASSERT_EQ(f.error, RecordingOpenError::None);
    ASSERT_FALSE(f.records.empty());
    EXPECT_EQ(f.records.front().kind, uint8_t(RecordKind::Map));
    EXPECT_GE(f.records.back().time_ms, 4900u);
    EXPECT_LT(f.records.back().time_ms, 6100u);
    EXPECT_TRUE(f.of_kind(RecordKind::End).empty());

    disk_full = false;
    t.clock->advance_s(2);
    emit_map_start(t.server);
    EXPECT_TRUE(recorder->recording());
    play_for(1);
    remove_recorder(t.server);
    EXPECT_EQ(recordings_in(folder()).size(), 2u);
}

TEST_F(RecorderTest, AWriterTooFarBehindStopsTheRecordingOnce) {
    t.add_player({.id = 1, .team = 0});
    install(std::make_unique<StalledWriter>());
    // Enough broadcast bytes to pass the bound.
    pkt::ChatMessage chat;
    chat.text.value = std::string(200, 'x');
    const size_t needed = MAX_RECORDING_BACKLOG / packet_bytes(chat).size() + 1;
    testing::internal::CaptureStderr();
    for (size_t i = 0; i < needed && recorder->recording(); ++i) {
        broadcast(t.server, Group::InGame, chat);
        if (i % 1000 == 0) play_for(0.02);
    }
    play_for(0.5);
    EXPECT_FALSE(recorder->recording());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(split_lines(err).size(), 1u) << err;
    EXPECT_EQ(count_lines_with(err, "stopped: the writer fell too far behind"), 1u) << err;
    remove_recorder(t.server);
}

}  // namespace

namespace {

// A payload that zstd cannot shrink.
std::shared_ptr<const std::vector<uint8_t>> incompressible(size_t size, uint32_t seed) {
    auto out = std::make_shared<std::vector<uint8_t>>(size);
    for (auto& b : *out) {
        seed = seed * 1664525u + 1013904223u;
        b = uint8_t(seed >> 24);
    }
    return out;
}

// As a recording grows, the oldest of the others go to keep the cap; one
// that outgrows the cap alone stops, and a later one opens again.
TEST(RecordingFileWriter, AGrowingRecordingPushesOutTheOldestAndStopsPastTheCap) {
    ScratchDir dir;
    const std::string folder = dir.file("rec");
    fs::create_directories(folder);
    const std::string old_files[] = {"20230101-000000-a.tskrec", "20230101-000001-a.tskrec"};
    for (const std::string& name : old_files) write_text(folder + "/" + name, std::string(400'000, 'r'));
    write_text(folder + "/mine.txt", std::string(900'000, 'm'));

    RecordingFileWriter writer;
    std::vector<RecordingReport> reports;
    RecordingBatch open;
    open.type = RecordingBatch::Type::Open;
    open.recording = 7;
    open.folder = folder;
    open.map_name = "m";
    open.start_unix_s = 1798882205;
    open.header = encode_recording_header({RECORDING_MAJOR, RECORDING_MINOR, "{}"});
    open.cap_bytes = 1'000'000;
    writer.run(open, reports);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].type, RecordingReport::Type::Opened);

    auto frame_of = [&](uint32_t seed) {
        RecordingBatch b;
        b.recording = 7;
        b.end_frame = true;
        b.records.push_back({RecordKind::Packet, seed, incompressible(150'000, seed), nullptr});
        return b;
    };
    // 150 KB of frames: the first passes the cap with both old files there.
    struct Step {
        int frames;
        std::vector<std::string> left;
        bool failed;
    };
    const Step steps[] = {
        {1, {old_files[0], old_files[1], recording_file_name(1798882205, "m")}, false},
        {2, {old_files[1], recording_file_name(1798882205, "m")}, false},
        {4, {recording_file_name(1798882205, "m")}, false},
        {7, {recording_file_name(1798882205, "m")}, true},
    };
    uint32_t seed = 1;
    for (const Step& step : steps) {
        reports.clear();
        while (seed <= uint32_t(step.frames)) writer.run(frame_of(seed++), reports);
        EXPECT_EQ(recordings_in(folder), step.left) << step.frames;
        bool failed = false;
        for (const auto& r : reports) failed |= r.type == RecordingReport::Type::Failed;
        EXPECT_EQ(failed, step.failed) << step.frames;
    }
    EXPECT_TRUE(fs::exists(folder + "/mine.txt"));
    // What was written reads back whole, the frame that passed the cap too.
    RecordingContents f = read_recording(folder + "/" + recording_file_name(1798882205, "m"));
    EXPECT_EQ(f.records.size(), 7u);
    EXPECT_FALSE(f.cut_short);
}

}  // namespace

namespace {

// Keeps what the server hands to its packet sink.
class CollectingSink final : public PacketSink {
  public:
    void on_broadcast(Server&, const OutPacket& packet) override { packets.push_back(packet.bytes()); }
    std::vector<std::vector<uint8_t>> packets;
};

// What a spectator in the game receives player by player, not through a
// broadcast, goes to the sink too, byte for byte as the spectator got it;
// what it does not receive does not.
TEST(PacketSink, TakesWhatASpectatorInTheGameReceives) {
    constexpr uint8_t SPECTATOR = 9;
    const struct {
        const char* what;
        void (*act)(TestServer&);
        uint8_t packet_id;  // what the spectator and the sink get, 0: nothing
    } cases[] = {
        {"global chat",
         [](TestServer& t) {
             t.deliver(on_chat_message, t.player(0), std::vector<uint8_t>{17, 0, 0, 'h', 'i', 0});
         },
         pkt::ID_CHAT_MESSAGE},
        {"a team's chat",
         [](TestServer& t) {
             t.deliver(on_chat_message, t.player(0), std::vector<uint8_t>{17, 0, 1, 'h', 'i', 0});
         },
         0},
        {"the spectators' chat",
         [](TestServer& t) {
             t.deliver(on_chat_message, t.player(SPECTATOR), std::vector<uint8_t>{17, SPECTATOR, 1, 'h', 0});
         },
         pkt::ID_CHAT_MESSAGE},
        {"keys",
         [](TestServer& t) {
             t.deliver(on_input_data, t.player(0), pkt::InputData{0, 1 | 8});
         },
         pkt::ID_INPUT_DATA},
        {"a server message", [](TestServer& t) { broadcast_server_message(t.server, false, "%s", "to all"); },
         pkt::ID_CHAT_MESSAGE},
        {"a leave", [](TestServer& t) { handle_disconnect(t.server, t.peer(1)); }, pkt::ID_PLAYER_LEFT},
        {"a spawn",
         [](TestServer& t) {
             t.add_player({.id = 4, .state = STATE_SPAWNING, .team = 1});
             join_step(t.server, t.player(4));
         },
         pkt::ID_CREATE_PLAYER},
        {"a reply to one player", [](TestServer& t) { send_server_message(t.server, t.player(0), "%s", "only you"); },
         0},
    };
    for (const auto& c : cases) {
        TestServer t;
        t.add_player({.id = 0, .team = 0, .position = {10, 10, 10}});
        t.add_player({.id = 1, .team = 1, .position = {400, 400, 10}});
        t.add_player({.id = SPECTATOR, .team = TEAM_SPECTATOR, .position = {200, 200, 10}});
        auto sink = std::make_shared<CollectingSink>();
        t.server.packet_sink = sink;
        c.act(t);
        std::vector<std::vector<uint8_t>> spectator;
        if (c.packet_id != 0)
            for (const SentPacket& p : t.sent_to(SPECTATOR, c.packet_id)) spectator.push_back(p.bytes);
        EXPECT_EQ(sink->packets, spectator) << c.what;
        EXPECT_EQ(sink->packets.size(), c.packet_id != 0 ? 1u : 0u) << c.what;
    }
}

}  // namespace
