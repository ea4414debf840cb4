// Match recordings from the real server: clients join, move, build and chat
// while record_matches is on, and the file read back holds the header, the
// world at the start, keyframes and what a spectator received; a file cut
// short reads up to its cut; a file-size limit stops the recording, not the game.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "joined_client.h"
#include "log_lines.h"
#include "protocol/codec.h"
#include "protocol/packets.h"
#include "recording/format.h"
#include "recording/recording_files.h"
#include "recording_contents.h"
#include "server_process.h"
#include "test_client.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string STARTED = piped("\e[0;32mSTATUS: Server started\e[0;37m\n");
constexpr uint16_t SIZE = 64;
constexpr int FLOOR = 60;

std::string read_text_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class RecordingE2E : public ::testing::Test {
  protected:
    static nlohmann::ordered_json recording_config() {
        auto c = ServerProcess::minimal_config();
        c["record_matches"] = 1;
        c["recording_folder"] = "recordings";
        c["server_name"] = "Recorded server";
        return c;
    }

    void start(ServerProcess& s) {
        s.write_flat_map(ServerProcess::FlatMap{.size_x = SIZE, .size_y = SIZE, .size_z = SIZE, .floor_z = FLOOR});
        ASSERT_TRUE(s.start());
        ASSERT_TRUE(s.wait_for_output(STARTED, 20s)) << s.output() << s.errors();
    }

    Joined join(ServerProcess& s, const std::string& name, uint8_t team) { return join_game(s, name, team, SIZE); }

    // A chat line, once it has come back to the sender (so the server has relayed it).
    static bool chat(Joined& j, const std::string& text) {
        if (!j->send(pkt::ChatMessage{j.id, 0, {text + '\0'}})) return false;
        for (int i = 0; i < 50; ++i) {
            auto r = j->wait_for(pkt::ID_CHAT_MESSAGE, 3s);
            if (!r) return false;
            if (decode_packet<pkt::ChatMessage>(r->bytes).text.value.starts_with(text)) return true;
        }
        return false;
    }

    static std::vector<std::string> recordings(const ServerProcess& s) {
        std::vector<std::string> paths;
        for (const RecordingFile& f : list_recordings(s.dir() + "/recordings"))
            paths.push_back(s.dir() + "/recordings/" + f.name);
        return paths;
    }
};

TEST_F(RecordingE2E, AMatchIsRecordedAndReadBack) {
    ServerProcess server(recording_config());
    start(server);
    Joined builder = join(server, "Builder", 0);
    Joined watcher = join(server, "Watcher", 1);
    ASSERT_TRUE(builder.join.ok && watcher.join.ok);

    // Moving: a step aside, then a look around.
    const Vector3f moved{builder.at.x + 0.5f, builder.at.y, builder.at.z};
    builder->send(pkt::PositionData{moved});
    builder->send(pkt::OrientationData{{0.0f, 1.0f, 0.0f}});
    // Building one block beside the builder.
    const Vector3i cell{int32_t(builder.at.x) + 1, int32_t(builder.at.y), FLOOR - 1};
    builder->send(pkt::SetColor{.player_id = builder.id, .color = {10, 20, 30}});
    builder->send(pkt::SetTool{.player_id = builder.id, .tool = 1});
    builder->send(pkt::BlockAction{.player_id = builder.id, .action = 0, .cell = cell});
    ASSERT_TRUE(watcher->wait_for(pkt::ID_BLOCK_ACTION, 3s).has_value()) << server.output();
    ASSERT_TRUE(chat(builder, "recorded hello")) << server.output();

    // The keyframe 15 s in, with both players; the file's frames close every
    // 5 s, so it shows up there (bounded wait, nothing timed).
    auto paths = recordings(server);
    ASSERT_EQ(paths.size(), 1u) << server.output();
    bool later_keyframe = false;
    for (int i = 0; i < 250 && !later_keyframe; ++i) {
        watcher->service(0);
        builder->service(0);
        // The contents are kept while their records are looked at.
        const auto contents = read_recording(paths[0]);
        for (const Record* k : contents.of_kind(RecordKind::Keyframe)) later_keyframe |= k->time_ms >= 15000;
        if (!later_keyframe) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(later_keyframe);
    builder->disconnect();
    watcher->disconnect();
    // Both leaves are recorded before the stop.
    ASSERT_TRUE(server.wait_for_output_count(") disconnected", 2, 10s)) << server.output();
    EXPECT_EQ(server.stop(), 0) << server.errors();
    EXPECT_EQ(server.count_output("Recording the match to recordings/" + fs::path(paths[0]).filename().string()), 1u)
        << server.output();

    RecordingContents f = read_recording(paths[0]);
    ASSERT_EQ(f.error, RecordingOpenError::None);
    EXPECT_FALSE(f.cut_short);
    EXPECT_FALSE(f.damaged);
    EXPECT_EQ(f.header["server"], "Recorded server");
    EXPECT_EQ(f.header["map"], "default");
    EXPECT_EQ(f.header["mode"], "ctf");
    EXPECT_EQ(f.header["players"].size(), 0u) << "nobody was in at the start";

    // The world at the start: what the first joiner downloaded, byte for byte.
    ASSERT_FALSE(f.records.empty());
    const Record& map = f.records.front();
    ASSERT_EQ(map.kind, uint8_t(RecordKind::Map));
    ASSERT_EQ(map.payload.size(), 6 + builder.join.vxl.size());
    EXPECT_TRUE(std::equal(builder.join.vxl.begin(), builder.join.vxl.end(), map.payload.begin() + 6));

    auto keyframes = f.of_kind(RecordKind::Keyframe);
    ASSERT_GE(keyframes.size(), 2u);
    EXPECT_EQ(keyframes[0]->time_ms, 0u);
    auto in_keyframe = keyframe_packets(*keyframes[1]);
    std::vector<std::string> names;
    for (const auto& p : in_keyframe)
        if (p[0] == pkt::ID_EXISTING_PLAYER) names.push_back(decode_packet<pkt::ExistingPlayer>(p).name.value);
    EXPECT_EQ(names, (std::vector<std::string>{"Builder", "Watcher"}));
    ASSERT_FALSE(in_keyframe.empty());
    EXPECT_EQ(in_keyframe.back()[0], pkt::ID_STATE_DATA);

    // The spawns, the block, the chat and the players' moves, as sent.
    EXPECT_EQ(f.packets(pkt::ID_CREATE_PLAYER).size(), 2u);
    auto blocks = f.packets(pkt::ID_BLOCK_ACTION);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(decode_packet<pkt::BlockAction>(blocks[0]->payload).cell, cell);
    bool chat_seen = false;
    for (const Record* r : f.packets(pkt::ID_CHAT_MESSAGE))
        chat_seen |= decode_packet<pkt::ChatMessage>(r->payload).text.value.starts_with("recorded hello");
    EXPECT_TRUE(chat_seen);
    bool move_seen = false;
    auto updates = f.packets(pkt::ID_WORLD_UPDATE);
    EXPECT_GT(updates.size(), 15u * 20 / 2) << "20 a second while players were in";
    for (const Record* r : updates) {
        auto u = decode_packet<pkt::WorldUpdate>(r->payload);
        move_seen |= u.entries[builder.id].position.x == moved.x && u.entries[builder.id].forward.y == 1.0f;
    }
    EXPECT_TRUE(move_seen);
    EXPECT_EQ(f.packets(pkt::ID_PLAYER_LEFT).size(), 2u);
    const Record& end = f.records.back();
    ASSERT_EQ(end.kind, uint8_t(RecordKind::End));
    EXPECT_EQ(nlohmann::json::parse(end.payload)["reason"], "server stop");
}

// A real file cut at many places: every record before the cut comes back,
// as it was, and none after.
TEST_F(RecordingE2E, ARecordingCutShortReadsUpToTheCut) {
    ServerProcess server(recording_config());
    start(server);
    Joined one = join(server, "One", 0);
    ASSERT_TRUE(chat(one, "before the cut"));
    one->disconnect();
    EXPECT_EQ(server.stop(), 0) << server.errors();
    auto paths = recordings(server);
    ASSERT_EQ(paths.size(), 1u);
    const RecordingContents whole = read_recording(paths[0]);
    ASSERT_EQ(whole.error, RecordingOpenError::None);
    ASSERT_GE(whole.records.size(), 3u);

    const std::string bytes = read_text_file(paths[0]);
    const std::string cut_path = server.dir() + "/cut.tskrec";
    const size_t header = whole.header_size;
    ASSERT_GT(bytes.size(), header + 40);
    for (size_t step = 0; step < 40; ++step) {
        const size_t cut = header + (bytes.size() - header) * step / 40;
        {
            std::ofstream out(cut_path, std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), std::streamsize(cut));
        }
        RecordingContents part = read_recording(cut_path);
        ASSERT_EQ(part.error, RecordingOpenError::None) << cut;
        EXPECT_FALSE(part.damaged) << cut;
        EXPECT_TRUE(part.cut_short || cut == header) << cut;
        ASSERT_LT(part.records.size(), whole.records.size()) << cut;
        for (size_t i = 0; i < part.records.size(); ++i) {
            EXPECT_EQ(part.records[i].kind, whole.records[i].kind) << cut << " " << i;
            EXPECT_EQ(part.records[i].payload, whole.records[i].payload) << cut << " " << i;
        }
    }
}

// A file-size limit (as a full disk would) stops the recording with one
// line; the game goes on and the file reads up to the failure.
TEST_F(RecordingE2E, AFileSizeLimitStopsTheRecordingNotTheGame) {
    if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "prlimit is not installed";
    ServerProcess server(recording_config(), "/usr/bin/prlimit");
    server.set_arguments({"--fsize=1500", TESSARK_BIN});
    start(server);
    Joined mover = join(server, "Mover", 0);
    ASSERT_TRUE(mover.join.ok);
    // Moves and lines until the recording outgrows the limit (bounded).
    bool stopped = false;
    for (int i = 0; i < 600 && !stopped; ++i) {
        mover->send(pkt::PositionData{{mover.at.x + float(i % 7) * 0.1f, mover.at.y, mover.at.z}});
        mover->send(pkt::OrientationData{{float(i % 5) * 0.2f, 1.0f, 0.0f}});
        if (i % 10 == 0) chat(mover, "line " + std::to_string(i));
        stopped = server.wait_for_error("stopped: File too large", 100ms);
    }
    ASSERT_TRUE(stopped) << server.output() << server.errors();
    // The game goes on.
    EXPECT_TRUE(chat(mover, "still playing"));
    Joined late = join(server, "Late", 1);
    EXPECT_TRUE(late.join.ok);
    mover->disconnect();
    late->disconnect();
    EXPECT_EQ(server.stop(), 0) << server.errors();
    EXPECT_EQ(split_lines(server.errors()).size(), 1u) << server.errors();

    auto paths = recordings(server);
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_LE(fs::file_size(paths[0]), 1500u);
    RecordingContents f = read_recording(paths[0]);
    ASSERT_EQ(f.error, RecordingOpenError::None);
    EXPECT_FALSE(f.damaged);
    ASSERT_FALSE(f.records.empty());
    EXPECT_EQ(f.records.front().kind, uint8_t(RecordKind::Map));
    EXPECT_TRUE(f.of_kind(RecordKind::End).empty());
}

}  // namespace
