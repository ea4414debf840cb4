// The grief journal between real clients: a griefer's grenade and block are
// undone through the control socket, which waits for the undo's reply; a
// client in the game that applies every relayed change by the client rules
// ends with the server's world, and a client that joins afterwards
// downloads the world as it was before the griefer came.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "joined_client.h"
#include "program_run.h"
#include "protocol/codec.h"
#include "protocol/packets.h"
#include "server_process.h"
#include "test_client.h"
#include "world/block_effects.h"
#include "world/floating.h"
#include "world/map.h"

using namespace std::chrono_literals;

namespace {

constexpr uint16_t SIZE = 64;
constexpr int FLOOR = 60;  // the flat world's ground: z 60 to 63
constexpr uint32_t MARKER_COLOR = 0xabcdef;

ProgramRun ctl(const std::string& dir, std::vector<std::string> words) {
    std::vector<std::string> argv = {TESSARK_CTL_BIN, "--dir", dir};
    argv.insert(argv.end(), words.begin(), words.end());
    return run_program(argv, 20s);
}

size_t differences(const Map& a, const Map& b) {
    if (a.blocks.size() != b.blocks.size()) return a.blocks.size() + b.blocks.size();
    size_t n = 0;
    for (size_t i = 0; i < a.blocks.size(); ++i) {
        const uint32_t x = a.blocks[i], y = b.blocks[i];
        n += !(x == y || ((x | y) & BLOCK_SOLID_BIT) == 0);
    }
    return n;
}

class JournalE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        server.write_flat_map(ServerProcess::FlatMap{.size_x = SIZE, .size_y = SIZE, .size_z = SIZE, .floor_z = FLOOR});
        ASSERT_TRUE(server.start());
        ASSERT_TRUE(server.wait_for_output("Server started", 20s)) << server.output() << server.errors();
    }
    void TearDown() override { EXPECT_EQ(server.stop(), 0) << server.errors(); }

    Joined join(const std::string& name, uint8_t team) { return join_game(server, name, team, SIZE); }

    ServerProcess server;
};

// The client's own copy of the world, kept by the client rules from the
// packets it received after `from`, in their order.
Map client_world(const Map& downloaded, const std::vector<TestClient::Received>& received, size_t from) {
    Map world = downloaded;
    FloatingScratch scratch;
    std::array<uint32_t, 256> color{};
    for (size_t i = from; i < received.size(); ++i) {
        const TestClient::Received& r = received[i];
        if (r.id() == pkt::ID_SET_COLOR) {
            const auto p = decode_packet<pkt::SetColor>(r.bytes);
            color[p.player_id] = color_to_rgb(p.color);
        } else if (r.id() == pkt::ID_BLOCK_ACTION) {
            const auto p = decode_packet<pkt::BlockAction>(r.bytes);
            apply_block_action(world, scratch, p.action, p.cell, color[p.player_id]);
        } else if (r.id() == pkt::ID_BLOCK_LINE) {
            const auto p = decode_packet<pkt::BlockLine>(r.bytes);
            apply_block_line(world, p.start, p.end, color[p.player_id]);
        }
    }
    return world;
}

TEST_F(JournalE2E, UndoneGrenadeAndBlockLeaveEveryClientWithTheWorldAsItWas) {
    Joined griefer = join("Griefer", 0);
    Joined watcher = join("Watcher", 1);
    ASSERT_TRUE(griefer.join.ok && watcher.join.ok && watcher.join.map.has_value());
    const size_t watched_from = watcher->received().size();

    // A block beside the griefer in its own colour, then a grenade's hole
    // in the ground far from it.
    griefer->send(pkt::SetColor{.player_id = griefer.id, .color = rgb_to_color(0x3366cc)});
    griefer->send(pkt::SetTool{.player_id = griefer.id, .tool = 1});
    const Vector3i beside{int32_t(griefer.at.x) + 1, int32_t(griefer.at.y), FLOOR - 1};
    griefer->send(pkt::BlockAction{.player_id = griefer.id, .action = 0, .cell = beside});
    const bool near_middle = std::abs(griefer.at.x - 32.0f) < 5.0f && std::abs(griefer.at.y - 32.0f) < 5.0f;
    const float middle = near_middle ? 12.5f : 32.5f;
    const Vector3f blast{middle, middle, FLOOR - 0.5f};
    griefer->send(pkt::SetTool{.player_id = griefer.id, .tool = 3});
    griefer->send(pkt::GrenadePacket{.player_id = griefer.id, .fuse = 0.2f, .position = blast, .velocity = {}});
    bool blown = false;
    for (int i = 0; i < 4 && !blown; ++i) {
        auto action = watcher->wait_for(pkt::ID_BLOCK_ACTION, 3s);
        ASSERT_TRUE(action.has_value()) << server.output();
        blown = decode_packet<pkt::BlockAction>(action->bytes).action == ACTION_GRENADE;
    }
    ASSERT_TRUE(blown) << server.output();

    ProgramRun check = ctl(server.dir(), {"/griefcheck", "Griefer"});
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_NE(check.out.find("Built: 1\n"), std::string::npos) << check.out;
    EXPECT_NE(check.out.find("Destroyed: 9\n"), std::string::npos) << check.out;

    // The control socket's client waits for the job's reply.
    ProgramRun undo = ctl(server.dir(), {"/undo", "Griefer"});
    EXPECT_EQ(undo.status, 0) << undo.err;
    EXPECT_EQ(undo.out, "Undo of Griefer done: 10 cells put back\n");

    // A colour of the griefer's after the undo marks the end of what the watcher must apply.
    griefer->send(pkt::SetColor{.player_id = griefer.id, .color = rgb_to_color(MARKER_COLOR)});
    bool marked = false;
    for (int i = 0; i < 64 && !marked; ++i) {
        auto color = watcher->wait_for(pkt::ID_SET_COLOR, 3s);
        ASSERT_TRUE(color.has_value()) << server.output();
        marked = color_to_rgb(decode_packet<pkt::SetColor>(color->bytes).color) == MARKER_COLOR;
    }
    ASSERT_TRUE(marked);

    Joined late = join("Late", 1);
    ASSERT_TRUE(late.join.map.has_value());
    const Map watched = client_world(*watcher.join.map, watcher->received(), watched_from);
    EXPECT_EQ(differences(watched, *late.join.map), 0u) << "the watcher's world is the server's";
    EXPECT_EQ(differences(*watcher.join.map, *late.join.map), 0u) << "the world is back as it was";
    EXPECT_TRUE(map_is_solid(*late.join.map, int(blast.x), int(blast.y), FLOOR));
    EXPECT_FALSE(map_is_solid(*late.join.map, beside.x, beside.y, beside.z));

    // Undone once, nothing is left of the griefer's.
    ProgramRun again = ctl(server.dir(), {"/undo", "Griefer"});
    EXPECT_EQ(again.out, "Undo of Griefer done: 0 cells put back\n");

    griefer->disconnect();
    watcher->disconnect();
    late->disconnect();
}

}  // namespace
