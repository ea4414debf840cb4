// One hostile client against the real server: a flood of relayed packets is
// capped while another player keeps its world updates, and a client that
// stops reading what it is sent is disconnected instead of queued for.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "protocol/packets.h"
#include "server_process.h"
#include "test_client.h"

using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

const std::string STARTED = "\e[0;32mSTATUS: Server started\e[0;37m\n";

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
    size_t sent = 0;
    const auto start = Clock::now();
    while (Clock::now() - start < 2s) {
        for (int i = 0; i < 50; ++i) {
            flooder.send_bytes(join_bytes);
            flooder.send(pkt::SetColor{flooder_id, Color{uint8_t(sent), 0, 0}});
            sent += 2;
        }
        flooder.service(0);
        flooder.clear_received();
        player.service(0);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    pump(player, 200ms);

    ASSERT_GT(sent, 2000u);  // a flood, not a trickle
    // Caps: a full bucket, then the steady rate (joins 4 and 1 a second,
    // colours 40 and 20), over the time with a second to spare.
    EXPECT_LE(count_from(player, pkt::ID_SET_COLOR, flooder_id), size_t(40 + 20 * (seconds + 1)));
    EXPECT_LE(count_from(player, pkt::ID_CREATE_PLAYER, flooder_id), size_t(4 + 1 * (seconds + 1)));
    // Sixty updates a second are due; half of that is plenty to show nobody starved.
    EXPECT_GE(player.count(pkt::ID_WORLD_UPDATE), size_t(30 * seconds));
    EXPECT_TRUE(player.connected());
    EXPECT_EQ(server.count_output("faster than allowed"), 1u) << server.output();  // once per connection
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
    // of their own.
    const auto start = Clock::now();
    size_t sent = 0;
    while (Clock::now() - start < 10s && !server.count_output("Stuck (#" + std::to_string(stuck_id) + ") cannot")) {
        for (int i = 0; i < 200; ++i) stuck.send(pkt::PositionData{.position = {1000.0f, 1000.0f, 1000.0f}}, false);
        sent += 200;
        player.service(0);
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
