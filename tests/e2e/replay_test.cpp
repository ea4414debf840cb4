// The replay tool as an operator runs it: the summary and the heat map of a
// recording, and the playback it serves on loopback to the project's own
// protocol client joining as a spectator: the recorded world with its block
// changes, the recorded packets in their order, a start at a keyframe, a
// faster speed, several viewers at once, the end told and the connection kept.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "program_run.h"
#include "protocol/packets.h"
#include "recording/format.h"
#include "sample_recording.h"
#include "scratch_dir.h"
#include "server_process.h"
#include "test_client.h"

using namespace std::chrono_literals;

namespace {

#ifdef TESSARK_REPLAY_BIN
const std::string REPLAY = TESSARK_REPLAY_BIN;
#else
const std::string REPLAY;
#endif
// What the tool tells a viewer at the end (tools/replay/serve.h).
const std::string END_TEXT = "The recording has ended. Leave whenever you like";
constexpr uint8_t VIEWER_ID = 3;  // the sample's players are 0 and 1, its recorder 2

std::string text_of(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }
std::vector<uint8_t> vxl_of(Map map) { return map_write_vxl(map); }

GameClient::JoinOptions spectator() {
    GameClient::JoinOptions o;
    o.name = "Watcher";
    o.team = TEAM_SPECTATOR;
    o.map_x = o.map_y = o.map_z = 64;
    return o;
}

// The reliable packets of the recording after the given time, as a viewer
// is to get them: the server's text to the recording spectator names the viewer.
std::vector<std::vector<uint8_t>> recorded_after(const std::vector<uint8_t>& file, uint32_t from_ms,
                                                 const ScratchDir& dir) {
    const std::string path = dir.file("expected.tskrec");
    std::ofstream(path, std::ios::binary) << text_of(file);
    RecordingReader reader;
    EXPECT_EQ(reader.open(path), RecordingOpenError::None);
    std::vector<std::vector<uint8_t>> out;
    bool past_keyframe = false;
    while (auto r = reader.next()) {
        if (r->kind == uint8_t(RecordKind::Keyframe) && r->time_ms >= from_ms) past_keyframe = true;
        if (!past_keyframe || r->kind != uint8_t(RecordKind::Packet) || r->payload.empty()) continue;
        if (r->payload[0] == pkt::ID_WORLD_UPDATE) continue;
        std::vector<uint8_t> p = r->payload;
        if (p[0] == pkt::ID_CHAT_MESSAGE && p.size() >= 3 && p[2] == 2 && p[1] == 2) p[1] = VIEWER_ID;
        out.push_back(std::move(p));
    }
    return out;
}

class ReplayE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        if (REPLAY.empty()) GTEST_SKIP() << "tessark-replay not built";
    }

    // Serves the file on the harness's port with the given options.
    void serve(const std::vector<uint8_t>& file, std::vector<std::string> options) {
        replay.write_file("match.tskrec", text_of(file));
        std::vector<std::string> args = {"--serve", std::to_string(replay.port())};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back("match.tskrec");
        replay.set_arguments(args);
        ASSERT_TRUE(replay.start());
        ASSERT_TRUE(replay.wait_for_output("Playing match.tskrec on 127.0.0.1:", 20s))
            << replay.output() << replay.errors();
    }

    // Reads until the end text comes; false when it does not within the bound.
    static bool wait_for_end(GameClient& client) {
        for (int i = 0; i < 20; ++i) {
            std::optional<std::string> text = next_system_text(client);
            if (!text) return false;
            if (*text == END_TEXT) return true;
        }
        return false;
    }

    // Everything reliable the viewer got after its own spawn, but the end text.
    static std::vector<std::vector<uint8_t>> played(const GameClient& client) {
        std::vector<std::vector<uint8_t>> out;
        bool spawned = false;
        for (const auto& r : client.received()) {
            if (r.id() == pkt::ID_CREATE_PLAYER && r.bytes.size() > 1 && r.bytes[1] == VIEWER_ID) {
                spawned = true;
                continue;
            }
            if (!spawned || r.id() == pkt::ID_WORLD_UPDATE) continue;
            if (r.id() == pkt::ID_CHAT_MESSAGE && decode_packet<pkt::ChatMessage>(r.bytes).text.value == END_TEXT)
                continue;
            out.push_back(r.bytes);
        }
        return out;
    }

    // Alice's x in every world update that showed her, in order.
    static std::vector<float> alice_x(const GameClient& client) {
        std::vector<float> xs;
        for (const auto& r : client.received())
            if (r.id() == pkt::ID_WORLD_UPDATE) {
                const auto w = decode_packet<pkt::WorldUpdate>(r.bytes);
                if (w.entries[0].position.x != 0.0f) xs.push_back(w.entries[0].position.x);
            }
        return xs;
    }

    ServerProcess replay{std::nullopt, REPLAY};
    ScratchDir dir;
};

TEST_F(ReplayE2E, ViewersGetTheRecordedWorldAndWatchTheMatchToItsEnd) {
    const SampleMatch match = make_sample_match();
    serve(match.file, {"--speed", "10"});

    GameClient first, second;
    ASSERT_TRUE(first.connect(replay.port()));
    ASSERT_TRUE(second.connect(replay.port()));
    // The second viewer talks nonsense around its join; it changes nothing.
    for (const std::vector<uint8_t>& junk :
         {std::vector<uint8_t>{}, std::vector<uint8_t>{0xFF, 1, 2}, std::vector<uint8_t>(3000, 0x11),
          std::vector<uint8_t>{pkt::ID_CHAT_MESSAGE}})
        second.send_bytes(junk);
    for (GameClient* client : {&first, &second}) {
        const GameClient::JoinResult join = client->complete_join(spectator());
        ASSERT_TRUE(join.ok) << join.error;
        EXPECT_EQ(join.player_id, VIEWER_ID);
        EXPECT_EQ(join.vxl, vxl_of(match.start_world));
        ASSERT_TRUE(join.map);
        const auto alice = client->wait_for(pkt::ID_EXISTING_PLAYER, 5s);
        ASSERT_TRUE(alice);
        EXPECT_EQ(decode_packet<pkt::ExistingPlayer>(alice->bytes).name.value, "Alice");
    }
    second.send(pkt::ChatMessage{VIEWER_ID, 0, {"let me play"}});
    second.send_bytes({pkt::ID_BLOCK_ACTION, VIEWER_ID, 0});

    const auto expected = recorded_after(match.file, 0, dir);
    for (GameClient* client : {&first, &second}) {
        ASSERT_TRUE(wait_for_end(*client)) << replay.output();
        // Every recorded packet, in the recorded order.
        EXPECT_EQ(played(*client), expected);
        // The recorded player walked: the world updates moved her along x.
        const std::vector<float> xs = alice_x(*client);
        ASSERT_GE(xs.size(), 2u);
        EXPECT_LT(xs.front(), xs.back());
        EXPECT_TRUE(std::is_sorted(xs.begin(), xs.end()));
    }

    // The viewer stays connected at the end until the program is stopped.
    first.service(50);
    EXPECT_TRUE(first.connected());
    EXPECT_EQ(replay.stop(), 0) << replay.errors();
    EXPECT_TRUE(first.wait_disconnect(5s).has_value());
}

TEST_F(ReplayE2E, FromLandsOnTheKeyframeBeforeItWithItsWorldAndPlayers) {
    const SampleMatch match = make_sample_match();
    serve(match.file, {"--from", "21", "--speed", "10"});
    EXPECT_TRUE(replay.wait_for_output("from the keyframe at 00:20", 5s)) << replay.output();

    GameClient client;
    ASSERT_TRUE(client.connect(replay.port()));
    const GameClient::JoinResult join = client.complete_join(spectator());
    ASSERT_TRUE(join.ok) << join.error;
    // The world with the block changes before the keyframe, in their colours.
    EXPECT_EQ(join.vxl, vxl_of(match.world_at_second_keyframe));
    EXPECT_EQ(join.state.team1_score, 1);
    EXPECT_EQ(join.state.team2_score, 0);
    std::vector<std::string> names;
    for (const auto& r : client.received())
        if (r.id() == pkt::ID_EXISTING_PLAYER) names.push_back(decode_packet<pkt::ExistingPlayer>(r.bytes).name.value);
    EXPECT_EQ(names, (std::vector<std::string>{"Alice", "Bob"}));

    ASSERT_TRUE(wait_for_end(client));
    EXPECT_EQ(played(client), recorded_after(match.file, match.second_keyframe_ms, dir));
    // Only what was recorded after the keyframe: Alice from x 30 on.
    const std::vector<float> xs = alice_x(client);
    ASSERT_FALSE(xs.empty());
    EXPECT_GE(xs.front(), 30.0f);
    EXPECT_EQ(client.count(pkt::ID_KILL_ACTION), 0u);
}

TEST_F(ReplayE2E, SpeedPlaysAnHourOfRecordingWithinTheWait) {
    // Two packets an hour apart by their stamps: at a thousand times the
    // speed the second comes 3.6 s after the first, well within the bounded
    // waits of the client; at the recorded speed it could not.
    RecordingBuilder b(R"({"map":"flatland","mode":"ctf"})");
    Map world = sample_world();
    b.map(0, world);
    pkt::StateData state;
    state.player_id = 2;
    b.keyframe(0, {packet_bytes(state)});
    b.send(100, pkt::ChatMessage{0, 0, {std::string("early") + '\0'}});
    b.send(3'600'000, pkt::ChatMessage{0, 0, {std::string("an hour later") + '\0'}});
    b.end(3'600'100, "stopped");
    serve(b.bytes(), {"--speed", "1000"});

    GameClient client;
    ASSERT_TRUE(client.connect(replay.port()));
    const GameClient::JoinResult join = client.complete_join(spectator());
    ASSERT_TRUE(join.ok) << join.error;
    std::vector<std::string> chat;
    for (int i = 0; i < 3; ++i) {
        const auto r = client.wait_for(pkt::ID_CHAT_MESSAGE, 30s);
        ASSERT_TRUE(r) << "after " << chat.size() << " lines";
        chat.push_back(decode_packet<pkt::ChatMessage>(r->bytes).text.value);
    }
    EXPECT_EQ(chat,
              (std::vector<std::string>{std::string("early") + '\0', std::string("an hour later") + '\0', END_TEXT}));

    // Ctrl-C ends the program in order, the viewer told at once.
    ASSERT_TRUE(replay.wait_until_catching(SIGINT, 5s));
    replay.interrupt();
    EXPECT_EQ(replay.wait_exit(10s), std::optional<int>(0)) << replay.errors();
    EXPECT_TRUE(client.wait_disconnect(5s).has_value());
}

TEST_F(ReplayE2E, SummaryHeatmapAndHelpFromTheProgram) {
    const SampleMatch match = make_sample_match();
    const std::string path = dir.file("match.tskrec");
    std::ofstream(path, std::ios::binary) << text_of(match.file);

    ProgramRun summary = run_program({REPLAY, path}, 20s);
    EXPECT_EQ(summary.status, 0) << summary.err;
    EXPECT_NE(summary.out.find("[00:10] kill     Alice (#0) killed Bob (#1) with the rifle (head shot)\n"),
              std::string::npos)
        << summary.out;

    ProgramRun heatmap = run_program({REPLAY, "--heatmap", dir.file("heat.png"), path}, 20s);
    EXPECT_EQ(heatmap.status, 0) << heatmap.err;
    EXPECT_NE(heatmap.out.find("64 x 64, 1 deaths and 8 block changes drawn"), std::string::npos) << heatmap.out;
    EXPECT_EQ(read_text(dir.file("heat.png")).substr(1, 3), "PNG");

    ProgramRun help = run_program({REPLAY, "--help"}, 10s);
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--serve PORT"), std::string::npos);
    ProgramRun wrong = run_program({REPLAY, dir.file("missing.tskrec")}, 10s);
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.err.find("the file cannot be opened"), std::string::npos) << wrong.err;
}

TEST_F(ReplayE2E, AFileCutShortIsPlayedUpToItsCut) {
    const SampleMatch match = make_sample_match();
    // Cut inside the third frame: the kill (10 s) is whole, the capture is not.
    const size_t cut = match.frame_ends[1] + 20;
    serve(std::vector<uint8_t>(match.file.begin(), match.file.begin() + cut), {"--speed", "20"});
    GameClient client;
    ASSERT_TRUE(client.connect(replay.port()));
    const GameClient::JoinResult join = client.complete_join(spectator());
    ASSERT_TRUE(join.ok) << join.error;
    EXPECT_TRUE(wait_for_end(client));
    EXPECT_EQ(client.count(pkt::ID_KILL_ACTION), 1u);
    EXPECT_EQ(client.count(pkt::ID_INTEL_CAPTURE), 0u);
}

// A match the real server recorded: the tool tells its join and chat, and
// serves its world to a viewer.
TEST_F(ReplayE2E, AMatchTheServerRecordedIsSummarisedAndServed) {
    auto config = ServerProcess::minimal_config();
    config["record_matches"] = 1;
    ServerProcess server(config);
    server.write_flat_map(ServerProcess::FlatMap{.size_x = 64, .size_y = 64, .size_z = 64});
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.wait_for_output("Server started", 20s)) << server.output() << server.errors();
    {
        GameClient player;
        ASSERT_TRUE(player.connect(server.port()));
        GameClient::JoinOptions options;
        options.name = "Recorded";
        options.map_x = options.map_y = options.map_z = 64;
        const GameClient::JoinResult join = player.complete_join(options);
        ASSERT_TRUE(join.ok) << join.error;
        ASSERT_TRUE(player.wait_for(pkt::ID_CREATE_PLAYER, 5s));
        player.send(pkt::ChatMessage{join.player_id, 0, {"on the record"}});
        ASSERT_TRUE(player.wait_for(pkt::ID_CHAT_MESSAGE, 5s));
        player.disconnect();
    }
    EXPECT_EQ(server.stop(), 0) << server.errors();

    std::string recording;
    for (const auto& entry : std::filesystem::directory_iterator(server.dir() + "/recordings"))
        if (entry.path().extension() == ".tskrec") recording = entry.path().string();
    ASSERT_FALSE(recording.empty()) << server.output();

    const ProgramRun summary = run_program({REPLAY, recording}, 20s);
    EXPECT_EQ(summary.status, 0) << summary.err;
    for (const char* expected :
         {"Map:      default, 64 x 64 x 64\n", "join     Recorded (#0) joined ",
          "chat     Recorded (#0): on the record\n", "leave    Recorded (#0) left\n", "The recording ended in order"})
        EXPECT_NE(summary.out.find(expected), std::string::npos) << "missing: " << expected << "\n" << summary.out;

    std::ifstream in(recording, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    serve(std::vector<uint8_t>(bytes.begin(), bytes.end()), {"--speed", "100"});
    GameClient viewer;
    ASSERT_TRUE(viewer.connect(replay.port()));
    const GameClient::JoinResult join = viewer.complete_join(spectator());
    ASSERT_TRUE(join.ok) << join.error;
    ASSERT_TRUE(join.map);
    EXPECT_TRUE(map_is_solid(*join.map, 10, 10, 63));
    EXPECT_EQ(join.player_id, 1);  // the one player was #0
    EXPECT_TRUE(wait_for_end(viewer));
}

}  // namespace
