// The running server against a fake list server on loopback: registration,
// count reports as players spawn and leave, /master from the console, and a
// lost master connection, during whose reconnect wait the game goes on.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_master.h"
#include "log_lines.h"
#include "master/client.h"
#include "protocol/codec.h"
#include "protocol/packets.h"
#include "server_process.h"
#include "test_client.h"

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Compared in the form piped() gives it, because the server's output is read through a pipe here
// and the log leaves its colours out there.
const std::string STARTED = piped("\e[0;32mSTATUS: Server started\e[0;37m\n");
const std::string CONNECTING = piped("\e[0;32mSTATUS: Connecting to master server\e[0;37m\n");

// Name, game mode and map set here are the ones registration_of_alpha() expects back. With a
// single map in the list, the map in the registration is known beforehand.
nlohmann::ordered_json config_for(const FakeMaster& master) {
    nlohmann::ordered_json c = ServerProcess::minimal_config();
    c["master"] = 1;
    c["master_address"] = master.address();
    c["server_name"] = "Alpha";
    c["gamemode"] = 0;
    c["map"] = nlohmann::ordered_json::array({"hallway"});
    return c;
}

// Must be kept in step with config_for(): gamemode 0 there is "ctf" here. The port is a parameter
// because it belongs to the running server.
Bytes registration_of_alpha(uint16_t port) {
    pkt::MasterRegistration r;
    r.port = port;
    r.server_name.value = "Alpha";
    r.game_mode.value = "ctf";
    r.map_name.value = "hallway";
    return layout_bytes(r);
}

// The fake master is declared before the server because the server's config takes its address from
// it, and members are initialised in the order of their declaration. It is held by pointer so that
// a test can destroy it while the server runs and put another in its place.
class MasterE2E : public ::testing::Test {
  protected:
    // Starts the server registered with the master and a client playing on it.
    void start_and_join(FakeMaster& master) {
        server.write_flat_map({.name = "hallway"});
        ASSERT_TRUE(server.start());
        ASSERT_TRUE(server.wait_for_output(STARTED, 20s)) << server.output() << server.errors();
        // Taking the registration off first leaves the count report as the next message to check
        // below.
        auto registration = master.next_message(10s);
        ASSERT_TRUE(registration) << server.output() << server.errors();
        EXPECT_EQ(*registration, registration_of_alpha(server.port()));
        // The expected bytes come from layout_bytes(), so a changed layout could alter both sides
        // alike; the literal size would still show it.
        EXPECT_EQ(registration->size(), 27u);
        EXPECT_EQ(master.last_connect_data, 31u);

        ASSERT_TRUE(client.connect(server.port()));
        auto join = client.complete_join({.name = "Tester", .team = 0, .map_x = 64, .map_y = 64, .decode_map = false});
        ASSERT_TRUE(join.ok) << join.error;
        // The game client must be serviced while the test waits on the master. The callback
        // belongs to this one FakeMaster, so a replacement needs it set again.
        master.between = [this] { client.service(0); };
        // A count report is one byte holding the number of players. The braces matter: Bytes{1} is
        // one byte of value 1, while Bytes(1) would be one byte of value 0.
        EXPECT_EQ(master.next_message(5s), Bytes{1}) << "the spawn is reported";
    }
    void TearDown() override {
        // A test may have stopped the server itself.
        if (server.running()) {
            EXPECT_EQ(server.stop(), 0) << server.errors();
        }
    }

    std::unique_ptr<FakeMaster> master = std::make_unique<FakeMaster>();
    ServerProcess server{config_for(*master)};
    TestClient client;
};

int players_current(uint16_t port) {
    auto answer = udp_query(port, "HELLOLAN");
    // -1 keeps a missing answer apart from a server with 0 players.
    if (!answer) return -1;
    return nlohmann::json::parse(*answer)["players_current"].get<int>();
}

TEST_F(MasterE2E, RegistersAndReportsTheCountAsAPlayerSpawnsAndLeaves) {
    ASSERT_NO_FATAL_FAILURE(start_and_join(*master));
    EXPECT_EQ(players_current(server.port()), 1);
    client.disconnect();
    EXPECT_EQ(master->next_message(5s), Bytes{0});
    EXPECT_EQ(players_current(server.port()), 0);
    EXPECT_EQ(master->connects, 1u);
}

TEST_F(MasterE2E, GameGoesOnThroughTheReconnectWaitAndTheServerRegistersAgain) {
    constexpr int WAIT_S = 4;
    // Has to come before start_and_join(), which starts the process that reads it.
    server.set_environment(MASTER_RECONNECT_DELAY_VARIABLE, std::to_string(WAIT_S));
    ASSERT_NO_FATAL_FAILURE(start_and_join(*master));
    // Read while the fake still exists; its successor must listen on the same port, the one in the
    // server's config.
    const uint16_t master_port = master->port();

    // The master goes away.
    master->drop_clients();
    master.reset();
    const std::string lost =
        "WARNING: Connection to master server lost. Waiting " + std::to_string(WAIT_S) + " seconds to reconnect...";
    auto deadline = SteadyClock::now() + 10s;
    while (server.count_output(lost) == 0 && SteadyClock::now() < deadline) client.service(5);
    ASSERT_EQ(server.count_output(lost), 1u) << server.output();
    const auto wait_start = SteadyClock::now();

    // It comes back at once, but the server only calls again after its wait.
    // Until then the client keeps getting its world updates.
    master = std::make_unique<FakeMaster>(master_port);
    ASSERT_TRUE(master->valid());
    client.clear_received();
    std::vector<SteadyClock::time_point> updates;
    deadline = wait_start + std::chrono::seconds(WAIT_S) + 10s;
    // The first such line dates from the start of the server, so the second one marks the end of
    // the wait.
    while (server.count_output(CONNECTING) < 2 && SteadyClock::now() < deadline) {
        client.service(2);
        master->service(0);
        for (size_t n = client.count(pkt::ID_WORLD_UPDATE); n > 0; --n) updates.push_back(SteadyClock::now());
        client.clear_received();
    }
    ASSERT_EQ(server.count_output(CONNECTING), 2u) << server.output();
    const auto waited = SteadyClock::now() - wait_start;
    // The clock started when the test saw the warning, a little after the server began waiting;
    // with 4 s, anything from 3.5 s passes.
    EXPECT_GE(waited, std::chrono::seconds(WAIT_S) - 500ms);

    ASSERT_GE(updates.size(), 2u);
    SteadyClock::duration longest_gap{};
    for (size_t i = 1; i < updates.size(); ++i) longest_gap = std::max(longest_gap, updates[i] - updates[i - 1]);
    // Counts the time since the last update too, or updates that stopped for good would leave no
    // gap between two of them.
    longest_gap = std::max(longest_gap, SteadyClock::now() - updates.back());
    // 60 a second; a wait that held the lock would stop them for the whole wait.
    EXPECT_LT(longest_gap, 1s);
    // A quarter of the full rate: 4 * 60 / 4 = 60 updates out of some 240, which leaves room for a
    // busy machine.
    EXPECT_GE(updates.size(), size_t(WAIT_S * 60 / 4));

    master->between = [this] { client.service(0); };
    auto registration = master->next_message(10s);
    ASSERT_TRUE(registration) << server.output();
    EXPECT_EQ(*registration, registration_of_alpha(server.port()));
    // The new fake counts from zero, so this is the reconnection alone.
    EXPECT_EQ(master->connects, 1u);
}

TEST_F(MasterE2E, MasterTwiceFromTheConsoleDropsAndRegistersAgain) {
    ASSERT_NO_FATAL_FAILURE(start_and_join(*master));
    ASSERT_TRUE(server.send_input("/master\n"));
    ASSERT_TRUE(server.wait_for_output(piped("\e[0;36mINFO: Disabling master connection\e[0;37m\n"), 5s))
        << server.output();
    // Dropped without a disconnect; and a player leaving is not reported.
    client.disconnect();
    // Half a second of silence stands for no report of the leaving player.
    EXPECT_FALSE(master->next_message(500ms));
    EXPECT_EQ(master->disconnects, 0u);

    ASSERT_TRUE(server.send_input("/master\n"));
    ASSERT_TRUE(server.wait_for_output(piped("\e[0;36mINFO: Enabling master connection\e[0;37m\n"), 5s))
        << server.output();
    auto registration = master->next_message(5s);
    ASSERT_TRUE(registration) << server.output();
    EXPECT_EQ(*registration, registration_of_alpha(server.port()));
    // Here the same fake lives through both registrations, so its count includes the first.
    EXPECT_EQ(master->connects, 2u);
    EXPECT_EQ(server.count_output(CONNECTING), 2u);
}

TEST_F(MasterE2E, ShutdownDuringTheReconnectWaitIsAtOnce) {
    ASSERT_NO_FATAL_FAILURE(start_and_join(*master));
    master->drop_clients();
    master.reset();
    // The delay variable is not set in this test, so the wait is 30 seconds, longer than the 20
    // that stop() is given below.
    ASSERT_TRUE(server.wait_for_output("Waiting 30 seconds to reconnect...", 10s)) << server.output();
    // A keep-alive thread still waiting would hold up the shutdown, and the
    // console's watchdog would end the process with -1 after 5 seconds.
    EXPECT_EQ(server.stop(20s), 0) << server.errors();
    EXPECT_NE(server.output().find("STATUS: Exiting"), std::string::npos);
    EXPECT_EQ(server.errors().find("did not respond"), std::string::npos) << server.errors();
}

}  // namespace
