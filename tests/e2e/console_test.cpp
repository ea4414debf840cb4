#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

#include <unistd.h>

#include "console/console.h"
#include "core/server.h"
#include "server_process.h"

using namespace std::chrono_literals;

namespace {

const char* const QUESTION = "\e[0;36mINFO: Are you sure you want to exit? (Y/n)\n\e[0;37m\n";

// A server that has started and catches the interrupt.
void start(ServerProcess& server) {
    server.write_flat_map();
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.wait_for_output("Server started", 20s)) << server.output() << server.errors();
    ASSERT_TRUE(server.wait_until_catching(SIGINT, 10s));
}

}  // namespace

TEST(Console, InterruptThenNKeepsTheServerAndCapitalNStopsIt) {
    ServerProcess server;
    start(server);
    server.interrupt();
    ASSERT_TRUE(server.wait_for_output(QUESTION, 10s)) << server.output();
    ASSERT_TRUE(server.send_input("n\n"));
    // The answer has been read once the console echoed it and prompts again.
    ASSERT_TRUE(server.wait_for_output(std::string("n\n") + "\e[0;34mConsole> \e[0;37m", 10s)) << server.output();
    // Still there, and still asking: a second interrupt gets a second question.
    server.interrupt();
    ASSERT_TRUE(server.wait_for_output_count(QUESTION, 2, 10s)) << server.output();
    EXPECT_TRUE(server.running());
    ASSERT_TRUE(server.send_input("N\n"));
    std::optional<int> status = server.wait_exit(10s);
    ASSERT_TRUE(status.has_value()) << server.output();
    EXPECT_EQ(*status, 0);
    EXPECT_NE(server.output().find("STATUS: Exiting"), std::string::npos);
}

TEST(Console, InterruptThenEnterStopsTheServer) {
    ServerProcess server;
    start(server);
    server.interrupt();
    ASSERT_TRUE(server.wait_for_output(QUESTION, 10s)) << server.output();
    ASSERT_TRUE(server.send_input("\n"));
    std::optional<int> status = server.wait_exit(10s);
    ASSERT_TRUE(status.has_value()) << server.output();
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(server.errors(), "");
}

// The watchdog needs a loop that does not stop; the console thread alone, in
// a child process, is one: nothing ever ends the process after running drops.
TEST(ConsoleDeathTest, WatchdogEndsAStuckServerAfterTheGraceTime) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            int fds[2];
            if (pipe(fds) != 0) _exit(1);
            close(fds[1]);  // input has ended
            dup2(fds[0], STDIN_FILENO);
            Server server;
            server.running = 1;
            console_thread(server);
        },
        testing::ExitedWithCode(255), "Server did not respond for 5 seconds\\. Killing it with fire\\.\\.\\.");
}
