// One hostile client against the real server: a flood of relayed packets is
// capped while another player keeps its world updates, a client sending
// faster than any game client is dropped, and a client that stops reading
// what it is sent is disconnected instead of queued for.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "log_lines.h"
#include "protocol/packets.h"
#include "server_process.h"
#include "test_client.h"

using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

const std::string STARTED = piped("\e[0;32mSTATUS: Server started\e[0;37m\n");

class FloodE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        server.write_flat_map();
        ASSERT_TRUE(server.start());
        ASSERT_TRUE(server.wait_for_output(STARTED, 20s)) << server.output() << server.errors();
    }
    // Connects and joins; the player id.
    uint8_t join(TestClient& client, const std::string& name, uint8_t team) {
        EXPECT_TRUE(client.connect(server.port()));
        auto joined = client.complete_join({.name = name, .team = team, .map_x = 64, .map_y = 64, .map_z = 64});
        EXPECT_TRUE(joined.ok) << joined.error;
        return joined.player_id;
    }
    // Keeps the client answered for a while, so the join settles.
    static void pump(TestClient& client, std::chrono::milliseconds time) {
        const auto end = Clock::now() + time;
        while (Clock::now() < end) client.service(10);
    }
    static size_t count_from(const TestClient& client, uint8_t packet_id, uint8_t player_id) {
        size_t n = 0;
        for (const auto& r : client.received())
            n += r.id() == packet_id && r.bytes.size() > 1 && r.bytes[1] == player_id;
        return n;
    }

    ServerProcess server;
};

TEST_F(FloodE2E, FloodedJoinsAndColoursAreCappedAndTheOthersKeepTheirUpdates) {
    TestClient player, flooder;
    join(player, "Player", 0);
    const uint8_t flooder_id = join(flooder, "Flooder", TEAM_SPECTATOR);
    pump(player, 300ms);
    pump(flooder, 300ms);
    player.clear_received();

    pkt::JoinRequest again;
    again.player_id = flooder_id;
    again.team = TEAM_SPECTATOR;
    again.name.value = "Flooder";
    const std::vector<uint8_t> join_bytes = packet_bytes(again);
    // 900 packets a second: a flood, but below the cut-off for all packets
    // together, so that the limits on each kind are what shows.
    size_t sent = 0;
    const auto start = Clock::now();
    while (Clock::now() - start < 2s) {
        const auto due = size_t(std::chrono::duration<double>(Clock::now() - start).count() * 900);
        for (; sent < due; sent += 2) {
            flooder.send_bytes(join_bytes);
            flooder.send(pkt::SetColor{flooder_id, Color{uint8_t(sent), 0, 0}});
        }
        flooder.service(0);
        flooder.clear_received();
        player.service(1);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    pump(player, 200ms);

    ASSERT_GT(sent, 1500u);  // a flood, not a trickle
    // Caps: a full bucket, then the steady rate (joins 4 and 1 a second,
    // colours 40 and 20), over the time with a second to spare.
    EXPECT_LE(count_from(player, pkt::ID_SET_COLOR, flooder_id), size_t(40 + 20 * (seconds + 1)));
    EXPECT_LE(count_from(player, pkt::ID_CREATE_PLAYER, flooder_id), size_t(4 + 1 * (seconds + 1)));
    // Sixty updates a second are due; half of that is plenty to show nobody starved.
    EXPECT_GE(player.count(pkt::ID_WORLD_UPDATE), size_t(30 * seconds));
    EXPECT_TRUE(player.connected());
    EXPECT_TRUE(flooder.connected());
    EXPECT_EQ(server.count_output("faster than allowed"), 1u) << server.output();  // once per connection
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(FloodE2E, ClientSendingFasterThanAnyGameClientIsDropped) {
    TestClient player, flooder;
    join(player, "Player", 0);
    const uint8_t flooder_id = join(flooder, "Flooder", 1);
    pump(player, 300ms);
    pump(flooder, 300ms);
    player.clear_received();

    const auto start = Clock::now();
    while (Clock::now() - start < 5s && flooder.connected()) {
        for (int i = 0; i < 100; ++i) flooder.send(pkt::OrientationData{.forward = {1, 0, 0}}, false);
        flooder.service(0);
        player.service(0);
    }
    EXPECT_EQ(flooder.wait_disconnect(2s), std::optional<uint32_t>(REASON_KICKED));
    EXPECT_TRUE(server.wait_for_output(
        "WARNING: Player Flooder (#" + std::to_string(flooder_id) + ") sends more than 1000 packets a second", 1s))
        << server.output();
    player.clear_received();
    pump(player, 500ms);
    EXPECT_GE(player.count(pkt::ID_WORLD_UPDATE), 10u);
    EXPECT_TRUE(player.connected());
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(FloodE2E, ClientThatStopsReadingIsDisconnectedAndTheGameGoesOn) {
    TestClient player, stuck;
    const uint8_t player_id = join(player, "Player", 0);
    const uint8_t stuck_id = join(stuck, "Stuck", 1);
    pump(player, 300ms);
    pump(stuck, 300ms);

    // Positions far from where the server has the player: each one is
    // answered with a correction, which the stuck client never reads or
    // acknowledges. Sent unreliably, so that they need no acknowledgements
    // of their own, and paced below the cut-off for all packets together.
    const auto start = Clock::now();
    size_t sent = 0;
    const std::string dropped = "Stuck (#" + std::to_string(stuck_id) + ") cannot";
    while (Clock::now() - start < 10s && !server.count_output(dropped) && stuck.connected()) {
        const auto due = size_t(std::chrono::duration<double>(Clock::now() - start).count() * 950);
        for (; sent < due; ++sent) stuck.send(pkt::PositionData{.position = {1000.0f, 1000.0f, 1000.0f}}, false);
        player.service(1);
    }
    ASSERT_TRUE(server.wait_for_output("Player Stuck (#" + std::to_string(stuck_id) + ") cannot keep up", 1s))
        << "after " << sent << " positions\n"
        << server.output();
    EXPECT_TRUE(server.wait_for_output("Player Stuck (127.0.0.1, #" + std::to_string(stuck_id) + ") disconnected", 1s));

    // The other player is told, and keeps playing.
    bool told = false;
    const auto deadline = Clock::now() + 3s;
    while (!told && Clock::now() < deadline) {
        auto left = player.wait_for(pkt::ID_PLAYER_LEFT, 100ms);
        told = left && left->bytes.size() > 1 && left->bytes[1] == stuck_id;
    }
    EXPECT_TRUE(told);
    player.clear_received();
    pump(player, 500ms);
    EXPECT_GE(player.count(pkt::ID_WORLD_UPDATE), 10u);
    EXPECT_TRUE(player.connected());
    EXPECT_EQ(player_id, 0);
    EXPECT_EQ(server.stop(), 0);
}

}  // namespace
