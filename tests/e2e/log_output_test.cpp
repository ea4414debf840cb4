// The log never stops the game: a reader of standard output that stops
// reading, or goes away, leaves the clients with their world updates. And it
// fits where it goes: plain stamped lines on a pipe, priorities for the journal.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log_lines.h"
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

// The lines in the terminal's form, as long as an operator's console gets
// them: the warnings of a few seconds then fill the small pipe several times.
nlohmann::ordered_json terminal_form_config() {
    nlohmann::ordered_json config = ServerProcess::minimal_config();
    config["log_color"] = "always";
    return config;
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

    ServerProcess server{terminal_form_config()};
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

// ---- the form of the lines on each output ----------------------------------

// A server without a console (so standard output holds log lines only) run to
// its orderly end; its output is left in the process for the test to read.
void run_and_stop(ServerProcess& server) {
    server.set_arguments({"--service"});
    server.write_flat_map();
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.wait_for_output("Server started", 20s)) << server.output() << server.errors();
    ASSERT_TRUE(server.wait_until_catching(SIGTERM, 10s));
    server.send_signal(SIGTERM);
    std::optional<int> status = server.wait_exit(20s);
    ASSERT_TRUE(status.has_value()) << server.output();
    EXPECT_EQ(*status, 0) << server.errors();
}

// The level words and the priorities the journal is given for them.
struct Level {
    const char* word;
    int priority;
};
constexpr Level LEVELS[] = {{"STATUS: ", 5}, {"INFO: ", 6}, {"WARNING: ", 4}, {"ERROR: ", 3}};

// The level of a line's text (after its stamp or priority), or null.
const Level* level_of(const std::string& text) {
    for (const Level& level : LEVELS)
        if (text.rfind(level.word, 0) == 0) return &level;
    return nullptr;
}

TEST(LogForms, APipeGetsNoColourAndEveryLineStampedWithDateAndZone) {
    ServerProcess server;
    ASSERT_NO_FATAL_FAILURE(run_and_stop(server));
    const std::string out = server.output();
    EXPECT_EQ(out.find('\e'), std::string::npos) << out;
    size_t lines = 0;
    for (const std::string& line : split_lines(out)) {
        if (line == "\n") continue;  // the bare line end before "Exiting", written as it is
        ++lines;
        const size_t stamp = plain_stamp_length(line);
        ASSERT_NE(stamp, 0u) << line;
        EXPECT_NE(level_of(line.substr(stamp)), nullptr) << line;
    }
    EXPECT_GE(lines, 6u) << out;
    EXPECT_NE(without_stamps(out).find(piped(STARTED)), std::string::npos) << out;
    EXPECT_NE(without_stamps(out).find("STATUS: Exiting\n"), std::string::npos) << out;

    // ERROR lines, on standard error, are stamped as well.
    nlohmann::ordered_json config = ServerProcess::minimal_config();
    config.erase("map");
    ServerProcess failing(config);
    ASSERT_TRUE(failing.start());
    ASSERT_TRUE(failing.wait_exit(20s).has_value());
    const std::string errors = failing.errors();
    EXPECT_NE(plain_stamp_length(errors), 0u) << errors;
    EXPECT_EQ(errors.substr(plain_stamp_length(errors)), "ERROR: Failed to find map name in config\n");
}

TEST(LogForms, TheJournalGetsEachLinesPriorityAndNoStampOfOurs) {
    ServerProcess server;  // no "gamemode": one warning
    server.use_journal_stream();
    ASSERT_NO_FATAL_FAILURE(run_and_stop(server));
    const std::string out = server.output();
    EXPECT_EQ(out.find('\e'), std::string::npos) << out;
    for (const std::string& line : split_lines(out)) {
        if (line == "\n") continue;
        SCOPED_TRACE(line);
        ASSERT_GE(line.size(), 3u);
        ASSERT_EQ(line[0], '<');
        ASSERT_EQ(line[2], '>');
        const Level* level = level_of(line.substr(3));
        ASSERT_NE(level, nullptr);
        EXPECT_EQ(line[1] - '0', level->priority);
    }
    EXPECT_NE(out.find("<5>STATUS: Server started\n"), std::string::npos) << out;
    EXPECT_NE(out.find("<4>WARNING: Failed to find gamemode in config, falling back to 0\n"), std::string::npos) << out;
}

TEST(LogForms, TheSettingForcesColourOnAPipe) {
    nlohmann::ordered_json config = ServerProcess::minimal_config();
    config["log_color"] = "always";
    ServerProcess server(config);
    ASSERT_NO_FATAL_FAILURE(run_and_stop(server));
    const std::string out = server.output();
    bool found = false;
    for (const std::string& line : split_lines(out))
        found = found || (timestamp_length(line) != 0 && line.substr(timestamp_length(line)) == STARTED);
    EXPECT_TRUE(found) << out;
}

}  // namespace
