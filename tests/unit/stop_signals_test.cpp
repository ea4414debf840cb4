// A stop signal ends a server whose loop cannot finish: the watchdog bounds
// the shutdown as it does after the console's exit.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include "core/server.h"
#include "run/stop_signals.h"

namespace {

// Nothing here ever ends the process after running drops, as with a loop
// stuck behind the server lock: only the watchdog can.
[[noreturn]] void stuck_server_gets_sigterm() {
    static Server server;
    server.running = 1;
    install_stop_signals(server, true);
    raise(SIGTERM);
    if (server.running != 0) _exit(3);
    // The loop's wait wakes on it, and keeps waking.
    pollfd fd{stop_signal_fd(), POLLIN, 0};
    if (poll(&fd, 1, 0) != 1 || poll(&fd, 1, 0) != 1) _exit(4);
    for (;;) pause();
}

TEST(StopSignalsDeathTest, SigtermClearsRunningWakesTheWaitAndTheWatchdogEndsAStuckServer) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(stuck_server_gets_sigterm(), testing::ExitedWithCode(255),
                "Server did not respond for 5 seconds\\. Killing it with fire\\.\\.\\.");
}

}  // namespace
