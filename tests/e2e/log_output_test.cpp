// The log never stops the game: a reader of standard output that stops
// reading, or goes away, leaves the clients with their world updates.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server_process.h"
#include "test_client.h"

using namespace std::chrono_literals;

namespace {

const std::string STARTED = "\e[0;32mSTATUS: Server started\e[0;37m\n";
// The smallest pipe there is: a few dozen log lines fill it.
constexpr int PIPE_BYTES = 4096;

TestClient::JoinOptions flat_world(const std::string& name) {
    TestClient::JoinOptions options;
    options.name = name;
    options.map_x = options.map_y = options.map_z = 64;
    return options;
}

// Pumps every client for the duration, each sending a packet of an id nobody
// handles (each one a warning line) every 10 ms when `unknown`; returns the
// world updates the first one received meanwhile.
size_t play(std::vector<std::unique_ptr<TestClient>>& clients, std::chrono::milliseconds duration, bool unknown) {
    const size_t before = clients[0]->count(pkt::ID_WORLD_UPDATE);
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
        for (auto& c : clients) {
            if (unknown) c->send_bytes({0xEE, 1, 2, 3}, false);
            c->service(0);
        }
        std::this_thread::sleep_for(5ms);
    }
    return clients[0]->count(pkt::ID_WORLD_UPDATE) - before;
}

class LogOutput : public ::testing::Test {
  protected:
    void SetUp() override {
        server.set_output_pipe_size(PIPE_BYTES);
        server.write_flat_map();
        ASSERT_TRUE(server.start());
        ASSERT_TRUE(server.wait_for_output(STARTED, 20s)) << server.output() << server.errors();
    }
    // Joins n clients, waiting for nothing the held output would show.
    void join(size_t n) {
        for (size_t i = 0; i < n; ++i) {
            auto c = std::make_unique<TestClient>();
            ASSERT_TRUE(c->connect(server.port()));
            auto joined = c->complete_join(flat_world("P" + std::to_string(i)));
            ASSERT_TRUE(joined.ok) << joined.error;
            clients.push_back(std::move(c));
        }
    }

    ServerProcess server;
    std::vector<std::unique_ptr<TestClient>> clients;
};

TEST_F(LogOutput, AStoppedReaderStopsNeitherTheGameNorItsUpdates) {
    const size_t read_before = server.output_size();
    server.hold_output(true);
    join(4);
    // Four clients warned about: several pipes' worth of lines while nobody reads.
    const size_t updates = play(clients, 3s, true);
    // At 60 a second the first client gets some 180 in 3 s (fewer on a busy
    // machine, as the transport thins unreliable packets out when round
    // trips grow); a server stuck on the full pipe sends none once it is full.
    EXPECT_GE(updates, 60u);
    // A newcomer still gets in.
    auto late = std::make_unique<TestClient>();
    ASSERT_TRUE(late->connect(server.port()));
    EXPECT_TRUE(late->complete_join(flat_world("Late")).ok);

    // Once read again, every line arrives, in order.
    server.hold_output(false);
    ASSERT_TRUE(server.wait_for_output("Player Late (#4) spawning", 10s)) << server.output();
    const std::string out = server.output();
    EXPECT_GT(out.size() - read_before, size_t(3 * PIPE_BYTES));  // more than the pipe could hold
    EXPECT_LT(out.find("Unknown packet with ID 238 received"), out.find("Player Late (#4) spawning"));
    EXPECT_NE(out.find("more warnings within a second; not shown"), std::string::npos);
    EXPECT_EQ(server.stop(), 0) << server.errors();
}

TEST_F(LogOutput, AReaderThatGoesAwayIsSurvived) {
    server.close_output();
    join(2);  // its lines go nowhere now
    EXPECT_GE(play(clients, 1s, true), 40u);
    auto late = std::make_unique<TestClient>();
    ASSERT_TRUE(late->connect(server.port()));
    EXPECT_TRUE(late->complete_join(flat_world("Late")).ok);
    // The end of input still ends it normally: no broken-pipe signal on the way.
    EXPECT_EQ(server.stop(), 0) << server.errors();
}

}  // namespace
