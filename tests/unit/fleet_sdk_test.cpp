// The reports to a game-server operator's SDK sidecar: label values, the
// schedule of calls (ready, health while the loop moves, labels, backoff),
// the loopback HTTP client, and the loop's progress carried through to a
// stand-in sidecar with a settable clock.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>

#include <chrono>
#include <string>
#include <vector>

#include "fake_sdk.h"
#include "fixture.h"
#include "fleet/http_client.h"
#include "fleet/labels.h"
#include "fleet/sdk_reporter.h"
#include "fleet/sdk_schedule.h"
#include "run/loop.h"

using namespace std::chrono_literals;
using What = SdkCall::What;

namespace {

// --- label values --------------------------------------------------------

TEST(FleetLabels, PlayerListJoinsWholeSanitisedNames) {
    const std::string fifteen(15, 'n');
    struct Case {
        std::vector<std::string> names;
        std::string value;
    } cases[] = {
        {{}, ""},
        {{"hallway"}, "hallway"},
        {{"Bob (red)"}, "Bob__red"},
        {{"a\"b\nc\\d"}, "a_b_c_d"},  // nothing that could end the JSON string or the line
        {{"-x-"}, "x"},               // must start and end with a letter or digit
        {{"___"}, ""},
        {{"\xc3\xa9t\xc3\xa9"}, "t"},  // bytes of other sets, one '_' each, then trimmed
        {{std::string(64, 'a')}, ""},  // whole names only, even the first
        {{"Alice", "Bob"}, "Alice.Bob"},
        {{"a.b", "c d"}, "a_b.c_d"},  // a '.' in a name is not a separator
        {{"_x", "y_"}, "x.y"},
        {{"Deuce", "\"},{\"key\":\"x"}, "Deuce._____key___x"},
        // Four names of 15 fill the 63 exactly; the fifth is left out, not cut.
        {{fifteen, fifteen, fifteen, fifteen, "Eve"}, fifteen + "." + fifteen + "." + fifteen + "." + fifteen},
        {{fifteen, fifteen, fifteen, fifteen + "x", "Eve"}, fifteen + "." + fifteen + "." + fifteen},
    };
    for (const Case& c : cases) {
        const std::string value = player_list_label(c.names);
        EXPECT_EQ(value, c.value) << testing::PrintToString(c.names);
        EXPECT_LE(value.size(), LABEL_VALUE_MAX);
    }
}

// --- the schedule --------------------------------------------------------

FleetProgress progress(uint64_t stamp, std::vector<std::string> names = {}) {
    FleetProgress p;
    p.stamp = stamp;
    p.players = uint32_t(names.size());
    p.names = std::move(names);
    return p;
}

// Takes every call due at `now`, answering each as `ok` says; their kinds.
std::vector<What> drain(SdkSchedule& schedule, uint64_t now, const FleetProgress& p, bool ok = true) {
    std::vector<What> made;
    for (int i = 0; i < 10; ++i) {
        auto call = schedule.due(now, p);
        if (!call) break;
        made.push_back(call->what);
        schedule.record(*call, ok, now);
        if (!ok) break;
    }
    return made;
}

TEST(FleetSchedule, ReadyOnlyOnceTheLoopHasPublishedThenHealthAndLabels) {
    SdkSchedule schedule;
    EXPECT_FALSE(schedule.due(0, FleetProgress{}));  // the world is not loaded yet
    EXPECT_FALSE(schedule.due(60'000, FleetProgress{}));

    auto ready = schedule.due(100, progress(1));
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->method, "POST");
    EXPECT_EQ(ready->path, "/ready");
    EXPECT_EQ(ready->body, "{}");
    schedule.record(*ready, true, 100);
    EXPECT_TRUE(schedule.ready_reported());

    auto health = schedule.due(100, progress(1));
    ASSERT_TRUE(health);
    EXPECT_EQ(health->path, "/health");
    EXPECT_EQ(health->body, "{}");
    schedule.record(*health, true, 100);

    auto players = schedule.due(100, progress(1));
    ASSERT_TRUE(players);
    EXPECT_EQ(players->method, "PUT");
    EXPECT_EQ(players->path, "/metadata/label");
    EXPECT_EQ(players->body, R"({"key":"players","value":"0"})");
    schedule.record(*players, true, 100);
    auto names = schedule.due(100, progress(1));
    ASSERT_TRUE(names);
    EXPECT_EQ(names->body, R"({"key":"player_names","value":""})");
    schedule.record(*names, true, 100);
    EXPECT_FALSE(schedule.due(100, progress(1)));

    // Ready is never sent again.
    EXPECT_EQ(drain(schedule, 50'000, progress(9)), (std::vector<What>{What::Health}));
}

TEST(FleetSchedule, HealthOnlyForProgressAndAtMostEveryPeriod) {
    SdkSchedule schedule;
    ASSERT_EQ(drain(schedule, 0, progress(1)),
              (std::vector<What>{What::Ready, What::Health, What::Players, What::PlayerNames}));
    // Time alone is not progress: the loop held, no pings however long.
    for (uint64_t t : {1000u, 2000u, 5000u, 30'000u}) EXPECT_TRUE(drain(schedule, t, progress(1)).empty()) << t;
    // It moves again: one ping at once, then the period holds the next back.
    EXPECT_EQ(drain(schedule, 30'000, progress(2)), (std::vector<What>{What::Health}));
    EXPECT_TRUE(drain(schedule, 30'000 + SDK_HEALTH_PERIOD_MS - 1, progress(3)).empty());
    EXPECT_EQ(drain(schedule, 30'000 + SDK_HEALTH_PERIOD_MS, progress(3)), (std::vector<What>{What::Health}));
}

TEST(FleetSchedule, LabelsFollowThePlayersAndAreSanitised) {
    SdkSchedule schedule;
    drain(schedule, 0, progress(1));
    auto players = schedule.due(10, progress(1, {"Bob (red)", "Eve"}));
    ASSERT_TRUE(players);
    EXPECT_EQ(players->body, R"({"key":"players","value":"2"})");
    schedule.record(*players, true, 10);
    auto names = schedule.due(10, progress(1, {"Bob (red)", "Eve"}));
    ASSERT_TRUE(names);
    EXPECT_EQ(names->body, R"({"key":"player_names","value":"Bob__red_.Eve"})");
    schedule.record(*names, true, 10);
    EXPECT_FALSE(schedule.due(10, progress(1, {"Bob (red)", "Eve"})));
    // A different player with the same count changes only the names.
    EXPECT_EQ(drain(schedule, 20, progress(1, {"Bob (red)", "Ann"})), (std::vector<What>{What::PlayerNames}));
}

TEST(FleetSchedule, FailuresBackOffDoublingToTheLongestAndTellOnceEachWay) {
    SdkSchedule schedule;
    auto first = schedule.due(0, progress(1));
    ASSERT_TRUE(first);
    EXPECT_EQ(schedule.record(*first, false, 0), SdkChange::Lost);
    // Each retry waits twice as long as the one before, up to the longest wait.
    uint64_t now = 0;
    for (uint64_t wait : {500u, 1000u, 2000u, 4000u, 4000u, 4000u}) {
        EXPECT_FALSE(schedule.due(now + wait - 1, progress(1))) << wait;
        auto call = schedule.due(now + wait, progress(1));
        ASSERT_TRUE(call) << wait;
        EXPECT_EQ(call->what, What::Ready);
        now += wait;
        EXPECT_EQ(schedule.record(*call, false, now), SdkChange::None);  // no second line for the same absence
    }
    auto call = schedule.due(now + SDK_LONGEST_RETRY_MS, progress(1));
    ASSERT_TRUE(call);
    now += SDK_LONGEST_RETRY_MS;
    EXPECT_EQ(schedule.record(*call, true, now), SdkChange::Back);
    // Back to no waiting: the rest follows at once.
    EXPECT_EQ(drain(schedule, now, progress(1)), (std::vector<What>{What::Health, What::Players, What::PlayerNames}));
    // A failed label is sent again after the wait; the first failure is a loss again.
    auto label = schedule.due(now, progress(1, {"Bob"}));
    ASSERT_TRUE(label);
    EXPECT_EQ(schedule.record(*label, false, now), SdkChange::Lost);
    EXPECT_FALSE(schedule.due(now + SDK_FIRST_RETRY_MS - 1, progress(1, {"Bob"})));
    EXPECT_EQ(drain(schedule, now + SDK_FIRST_RETRY_MS, progress(1, {"Bob"})),
              (std::vector<What>{What::Players, What::PlayerNames}));
}

TEST(FleetSchedule, AFailedPingWaitsForFreshProgress) {
    SdkSchedule schedule;
    drain(schedule, 0, progress(1));
    auto ping = schedule.due(5000, progress(2));
    ASSERT_TRUE(ping);
    ASSERT_EQ(ping->what, What::Health);
    schedule.record(*ping, false, 5000);
    // The progress of stamp 2 was reported on (or tried): a held loop gets no retry.
    EXPECT_TRUE(drain(schedule, 60'000, progress(2)).empty());
    EXPECT_EQ(drain(schedule, 60'000, progress(3)), (std::vector<What>{What::Health}));
}

TEST(FleetSdkPort, FromTheVariableOrTheDefault) {
    TestServer ts;  // catches the warnings
    struct Case {
        const char* text;
        uint16_t port;
        bool warned;
    } cases[] = {
        {nullptr, 9358, false}, {"9400", 9400, false}, {"65535", 65535, false}, {"0", 9358, true},
        {"65536", 9358, true},  {"12ab", 9358, true},  {"", 9358, true},        {"-5", 9358, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sdk_port(c.text), c.port) << (c.text ? c.text : "(unset)");
        EXPECT_EQ(ts.take_log().find("AGONES_SDK_HTTP_PORT is not a port number") != std::string::npos, c.warned)
            << (c.text ? c.text : "(unset)");
    }
}

// --- the HTTP client -----------------------------------------------------

TEST(FleetHttp, StatusLines) {
    struct Case {
        const char* head;
        int status;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n", 200},
        {"HTTP/1.0 204 No Content\r\n", 204},
        {"HTTP/1.1 503\r\n", 503},
        {"HTTP/1.1 200", 200},
        {"HTTP/2 200 OK\r\n", 0},
        {"HTTP/1.1 20 OK\r\n", 0},
        {"HTTP/1.1 2000 OK\r\n", 0},
        {"HTTP/1.1 abc OK\r\n", 0},
        {"hello", 0},
        {"", 0},
        {"HTTP/1.1 099 Low\r\n", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(http_status_of(c.head), c.status) << c.head;
}

TEST(FleetHttp, SendsTheRequestAndReadsTheStatus) {
    FakeSdk sdk;
    ASSERT_TRUE(sdk.valid());
    const HttpReply ok = http_loopback_request(sdk.port(), "PUT", "/metadata/label", R"({"key":"k","value":"v"})", 2s);
    EXPECT_EQ(ok.status, 200) << ok.error;
    EXPECT_TRUE(ok.ok());
    ASSERT_EQ(sdk.calls().size(), 1u);
    EXPECT_EQ(sdk.calls()[0].line(), "PUT /metadata/label");
    EXPECT_EQ(sdk.calls()[0].body, R"({"key":"k","value":"v"})");

    struct Case {
        std::string reply;
        int status;
        std::string error;
    } cases[] = {
        {"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n", 503, ""},
        {"HTTP/1.0 204 No Content\r\n\r\n", 204, ""},
        {"HTTP/1.1 200 OK\r\n", 200, ""},  // closed before the headers ended: the status came
        {"hello\r\n\r\n", 0, "not an HTTP reply"},
        {"", 0, "closed without a reply"},
        {"HTTP/1.1 200 OK\r\nX-Long: " + std::string(HTTP_REPLY_HEAD_MAX, 'a') + "\r\n\r\n", 0,
         "reply headers too long"},
    };
    for (const Case& c : cases) {
        sdk.set_reply(c.reply);
        const HttpReply reply = http_loopback_request(sdk.port(), "POST", "/health", "{}", 2s);
        EXPECT_EQ(reply.status, c.status) << c.reply.substr(0, 40);
        EXPECT_EQ(reply.error, c.error) << c.reply.substr(0, 40);
        EXPECT_EQ(reply.ok(), c.status >= 200 && c.status < 300);
    }
}

TEST(FleetHttp, RefusedAndSilentServicesFailWithinTheTimeout) {
    FakeSdk absent(FakeSdk::Start::BoundOnly);
    ASSERT_TRUE(absent.valid());
    const HttpReply refused = http_loopback_request(absent.port(), "POST", "/ready", "{}", 2s);
    EXPECT_EQ(refused.status, 0);
    EXPECT_EQ(refused.error, "Connection refused");

    // Listening, but never answering: the connection is made in the backlog.
    const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ASSERT_EQ(listen(silent, 4), 0);
    const HttpReply timed_out = http_loopback_request(ntohs(address.sin_port), "POST", "/ready", "{}", 100ms);
    EXPECT_EQ(timed_out.status, 0);
    EXPECT_EQ(timed_out.error, "timed out waiting for the reply");
    close(silent);
}

// --- the loop's progress through to the stand-in --------------------------

constexpr uint64_t START = 1'700'000'000ull * 1'000'000'000ull;

class FleetReporting : public ::testing::Test {
  protected:
    FleetReporting() {
        ts.clock->set_ns(START);
        ts.server.last_physics_ns = START;
    }
    // One pass of the loop at the loop's clock, then one step of the
    // reporter at its own (milliseconds since the test began).
    std::vector<std::string> pass_and_step(uint64_t ms) {
        ts.clock->set_ns(START + ms * 1'000'000);
        loop_pass(ts.server);
        return step(ms);
    }
    // One step of the reporter alone, as while the loop is held; the calls it made.
    std::vector<std::string> step(uint64_t ms) {
        const size_t before = sdk.calls().size();
        reporter.step(ms, ts.server.fleet.board.latest());
        std::vector<std::string> lines = sdk.lines();
        return std::vector<std::string>(lines.begin() + std::ptrdiff_t(before), lines.end());
    }

    TestServer ts;
    FakeSdk sdk;
    SdkReporter reporter{sdk.port(), 2000ms};
};

TEST_F(FleetReporting, HealthFollowsTheLoopAndStopsWhileItIsHeld) {
    ASSERT_TRUE(sdk.valid());
    // Nothing before the loop's first pass.
    EXPECT_TRUE(step(0).empty());
    EXPECT_EQ(pass_and_step(0),
              (std::vector<std::string>{"POST /ready", "POST /health", "PUT /metadata/label", "PUT /metadata/label"}));
    EXPECT_EQ(sdk.calls()[2].body, R"({"key":"players","value":"0"})");

    // A player joins: the labels follow at the next publication.
    ts.add_player({.id = 3, .state = STATE_READY, .name = "Bob (red)"});
    EXPECT_EQ(pass_and_step(1000), (std::vector<std::string>{"PUT /metadata/label", "PUT /metadata/label"}));
    EXPECT_EQ(sdk.calls()[4].body, R"({"key":"players","value":"1"})");
    EXPECT_EQ(sdk.calls()[5].body, R"({"key":"player_names","value":"Bob__red"})");
    EXPECT_EQ(pass_and_step(2000), (std::vector<std::string>{"POST /health"}));

    // The loop is held: its clock runs on, no pass publishes, no ping goes out.
    for (uint64_t ms : {2500u, 4000u, 6000u, 10'000u, 30'000u}) EXPECT_TRUE(step(ms).empty()) << ms;
    // A pass again: a ping at once.
    EXPECT_EQ(pass_and_step(30'000), (std::vector<std::string>{"POST /health"}));

    reporter.report_shutdown();
    EXPECT_EQ(sdk.lines().back(), "POST /shutdown");
}

TEST_F(FleetReporting, ASidecarThatStartsLateIsRetriedAndLoggedOnceEachWay) {
    FakeSdk late(FakeSdk::Start::BoundOnly);
    ASSERT_TRUE(late.valid());
    SdkReporter to_late(late.port(), 2000ms);
    ts.take_log();
    ts.clock->set_ns(START);
    loop_pass(ts.server);
    const std::string lost = "Game-server SDK at 127.0.0.1:" + std::to_string(late.port()) + " not answering";
    const std::string back = "Game-server SDK at 127.0.0.1:" + std::to_string(late.port()) + " answering again";

    EXPECT_EQ(to_late.step(0, ts.server.fleet.board.latest()), 1u);  // one attempt, then the wait
    const std::string first = ts.take_log();
    EXPECT_NE(first.find(lost + " (Connection refused), retrying"), std::string::npos) << first;
    // Retries, each after its wait, without a line of their own.
    uint64_t now = 0;
    for (uint64_t wait : {500u, 1000u, 2000u}) {
        EXPECT_EQ(to_late.step(now + wait - 1, ts.server.fleet.board.latest()), 0u);
        now += wait;
        EXPECT_EQ(to_late.step(now, ts.server.fleet.board.latest()), 1u);
    }
    EXPECT_EQ(ts.take_log(), "");

    late.listen_now();
    now += 4000;
    to_late.step(now, ts.server.fleet.board.latest());
    EXPECT_EQ(late.lines(),
              (std::vector<std::string>{"POST /ready", "POST /health", "PUT /metadata/label", "PUT /metadata/label"}));
    const std::string after = ts.take_log();
    EXPECT_NE(after.find(back), std::string::npos) << after;
    EXPECT_NE(after.find("Reported ready to the game-server SDK"), std::string::npos) << after;
    EXPECT_EQ(after.find(lost), std::string::npos) << after;
}

}  // namespace
