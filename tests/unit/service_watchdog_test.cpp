// The service manager's reports from the loop: WATCHDOG=1 at half the
// period while passes run and none while the loop is held, and STATUS= with
// the players, map and mode when they change, at most once a second. A
// datagram socket in a scratch folder stands in for the manager's.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/service_notify.h"
#include "env_variable.h"
#include "fixture.h"
#include "fleet/publish.h"
#include "notify_socket.h"
#include "run/loop.h"
#include "scratch_dir.h"

namespace {

constexpr uint64_t START = 1'700'000'000ull * 1'000'000'000ull;  // on a whole second
constexpr uint64_t MS = 1'000'000;

using Lines = std::vector<std::string>;

class ServiceWatchdog : public ::testing::Test {
  protected:
    ServiceWatchdog() {
        ts.server.match.map_name = "hallway";
        ts.server.match.game_mode_name = "ctf";
        ts.server.players_max = 32;
        ts.server.last_physics_ns = START;
    }
    Lines pass_at(uint64_t ns) {
        ts.clock->set_ns(ns);
        loop_pass(ts.server);
        return manager.take();
    }

    ScratchDir dir;
    NotifySocket manager{dir.file("notify")};
    EnvironmentVariable socket_variable{"NOTIFY_SOCKET", dir.file("notify").c_str()};
    EnvironmentVariable pid_variable{"WATCHDOG_PID", nullptr};
    TestServer ts;
};

TEST_F(ServiceWatchdog, PingsAtHalfThePeriodWhilePassesRunAndNotWhileHeld) {
    ASSERT_TRUE(manager.bound());
    EnvironmentVariable period("WATCHDOG_USEC", "2000000");
    fleet_watchdog_start(ts.server);
    EXPECT_EQ(ts.server.fleet.watchdog_every_ns, 1000 * MS);

    EXPECT_EQ(pass_at(START), (Lines{"WATCHDOG=1", "STATUS=Players 0/32, map hallway, mode ctf"}));
    EXPECT_EQ(pass_at(START + 500 * MS), Lines{});
    EXPECT_EQ(pass_at(START + 999 * MS), Lines{});
    EXPECT_EQ(pass_at(START + 1000 * MS), Lines{"WATCHDOG=1"});  // the status is unchanged: not told again
    EXPECT_EQ(pass_at(START + 1500 * MS), Lines{});

    // The loop is held for many periods: its clock runs on, nothing is sent.
    ts.clock->set_ns(START + 30'000 * MS);
    EXPECT_EQ(manager.take(), Lines{});
    // It runs again: a ping at once.
    EXPECT_EQ(pass_at(START + 30'100 * MS), Lines{"WATCHDOG=1"});

    // A wall clock set back does not silence the pings.
    EXPECT_EQ(pass_at(START + 5000 * MS), Lines{"WATCHDOG=1"});
}

TEST_F(ServiceWatchdog, StatusFollowsThePlayersAtMostOnceASecond) {
    ASSERT_TRUE(manager.bound());
    EnvironmentVariable period("WATCHDOG_USEC", nullptr);
    fleet_watchdog_start(ts.server);
    EXPECT_EQ(ts.server.fleet.watchdog_every_ns, 0u);

    // The first status goes with READY=1; the first pass has nothing new to
    // tell, and without a watchdog period no pings either.
    fleet_notify_ready(ts.server);
    EXPECT_EQ(manager.take(), (Lines{"READY=1\nSTATUS=Players 0/32, map hallway, mode ctf"}));
    EXPECT_EQ(pass_at(START), Lines{});
    ts.add_player({.id = 0, .state = STATE_READY, .name = "Alice"});
    // Told at the next second, not in every pass of this one.
    EXPECT_EQ(pass_at(START + 100 * MS), Lines{});
    EXPECT_EQ(pass_at(START + 999 * MS), Lines{});
    EXPECT_EQ(pass_at(START + 1000 * MS), (Lines{"STATUS=Players 1/32, map hallway, mode ctf"}));
    // Players still joining are not counted yet.
    ts.add_player({.id = 1, .state = STATE_MAP_SENDING, .name = "Bob"});
    EXPECT_EQ(pass_at(START + 2000 * MS), Lines{});
    ts.server.match.map_name = "tunnels";
    ts.server.match.game_mode_name = "tc";
    EXPECT_EQ(pass_at(START + 3000 * MS), (Lines{"STATUS=Players 1/32, map tunnels, mode tc"}));
}

TEST_F(ServiceWatchdog, NoPeriodForAnotherProcess) {
    struct Case {
        const char* usec;
        const char* pid;
        uint64_t every_ns;
    } cases[] = {
        {"2000000", nullptr, 1000 * MS},
        {"20000000", nullptr, 10'000 * MS},
        {nullptr, nullptr, 0},
        {"0", nullptr, 0},
        {"2000000", "1", 0},  // the manager's watchdog is for process 1
    };
    const std::string own_pid = std::to_string(getpid());
    for (const Case& c : cases) {
        EnvironmentVariable period("WATCHDOG_USEC", c.usec);
        EnvironmentVariable pid("WATCHDOG_PID", c.pid);
        fleet_watchdog_start(ts.server);
        EXPECT_EQ(ts.server.fleet.watchdog_every_ns, c.every_ns)
            << (c.usec ? c.usec : "-") << " " << (c.pid ? c.pid : "-");
    }
    EnvironmentVariable period("WATCHDOG_USEC", "2000000");
    EnvironmentVariable pid("WATCHDOG_PID", own_pid.c_str());
    fleet_watchdog_start(ts.server);
    EXPECT_EQ(ts.server.fleet.watchdog_every_ns, 1000 * MS);
}

TEST(ServiceStatus, NamesCannotStartAnotherAssignment) {
    TestServer ts;
    ts.server.players_max = 16;
    ts.server.match.map_name = "evil\nWATCHDOG=trigger";
    ts.server.match.game_mode_name =
        "c\x7f"
        "f";
    EXPECT_EQ(service_status_text(ts.server), "Players 0/16, map evil?WATCHDOG=trigger, mode c?f");
}

}  // namespace
