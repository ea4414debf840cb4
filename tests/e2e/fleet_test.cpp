// The running server against a stand-in of the game-server SDK sidecar on
// loopback: ready once the world is loaded, health while it runs, the player
// labels, the shutdown at an orderly stop; a sidecar that starts late; and
// nothing at all with the setting off. Then the service manager's watchdog
// and status, through a stand-in of its notification socket.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "fake_sdk.h"
#include "notify_socket.h"
#include "server_process.h"
#include "test_client.h"

using namespace std::chrono_literals;

namespace {

nlohmann::ordered_json fleet_config(bool on = true) {
    nlohmann::ordered_json c = ServerProcess::minimal_config();
    if (on) c["fleet_sdk"] = 1;
    return c;
}

void point_at(ServerProcess& server, const FakeSdk& sdk) {
    server.set_environment("AGONES_SDK_HTTP_PORT", std::to_string(sdk.port()));
}

bool has_body(const std::vector<FakeSdk::Call>& calls, const std::string& body) {
    return std::any_of(calls.begin(), calls.end(), [&](const FakeSdk::Call& c) { return c.body == body; });
}

TEST(FleetSdkE2E, ReadyHealthLabelsAndShutdownInOrder) {
    FakeSdk sdk;
    ASSERT_TRUE(sdk.valid());
    ServerProcess server(fleet_config());
    point_at(server, sdk);
    server.write_flat_map();
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.wait_for_output("Server started", 20s)) << server.output() << server.errors();
    ASSERT_TRUE(sdk.wait_for_call("POST /ready", 10s)) << server.output();
    EXPECT_TRUE(server.wait_for_output("Reported ready to the game-server SDK", 5s)) << server.output();
    ASSERT_TRUE(sdk.wait_for_call("POST /health", 10s, 2)) << server.output();
    EXPECT_TRUE(has_body(sdk.calls(), R"({"key":"players","value":"0"})"));

    // A player joins under a name the labels cannot carry as it is.
    TestClient client;
    ASSERT_TRUE(client.connect(server.port()));
    TestClient::JoinOptions join;
    join.map_x = join.map_y = join.map_z = 64;
    join.name = "Bob (red)";
    auto joined = client.complete_join(join);
    ASSERT_TRUE(joined.ok) << joined.error;
    bool labelled = false;
    for (int i = 0; i < 200 && !labelled; ++i) {
        client.service(50);
        const auto calls = sdk.calls();
        labelled = has_body(calls, R"({"key":"players","value":"1"})") &&
                   has_body(calls, R"({"key":"player_names","value":"Bob__red"})");
    }
    EXPECT_TRUE(labelled) << server.output();
    client.disconnect();

    server.send_signal(SIGTERM);
    EXPECT_EQ(server.stop(), 0) << server.output() << server.errors();
    const std::vector<std::string> lines = sdk.lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.front(), "POST /ready");
    EXPECT_EQ(lines.back(), "POST /shutdown");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "POST /ready"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "POST /shutdown"), 1);
    EXPECT_GE(std::count(lines.begin(), lines.end(), "POST /health"), 2);
    for (const FakeSdk::Call& call : sdk.calls()) {
        if (call.method == "POST") {
            EXPECT_EQ(call.body, "{}") << call.line();
        }
    }
}

TEST(FleetSdkE2E, ASidecarThatStartsLateGetsReadyAfterAll) {
    FakeSdk sdk(FakeSdk::Start::BoundOnly);
    ASSERT_TRUE(sdk.valid());
    ServerProcess server(fleet_config());
    point_at(server, sdk);
    server.write_flat_map();
    ASSERT_TRUE(server.start());
    const std::string lost = "Game-server SDK at 127.0.0.1:" + std::to_string(sdk.port()) + " not answering";
    const std::string back = "Game-server SDK at 127.0.0.1:" + std::to_string(sdk.port()) + " answering again";
    ASSERT_TRUE(server.wait_for_output(lost, 20s)) << server.output() << server.errors();

    sdk.listen_now();
    ASSERT_TRUE(sdk.wait_for_call("POST /ready", 15s)) << server.output();
    ASSERT_TRUE(sdk.wait_for_call("POST /health", 10s)) << server.output();
    ASSERT_TRUE(server.wait_for_output(back, 5s)) << server.output();
    // The retries while it was away wrote nothing more.
    EXPECT_EQ(server.count_output(lost), 1u) << server.output();
    EXPECT_EQ(server.count_output(back), 1u) << server.output();

    server.send_signal(SIGTERM);
    EXPECT_EQ(server.stop(), 0) << server.output() << server.errors();
    EXPECT_EQ(sdk.lines().back(), "POST /shutdown");
}

TEST(FleetSdkE2E, OffUnlessAskedFor) {
    FakeSdk sdk;
    ASSERT_TRUE(sdk.valid());
    ServerProcess server(fleet_config(false));
    point_at(server, sdk);
    server.write_flat_map();
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.wait_for_output("Server started", 20s)) << server.output() << server.errors();
    server.send_signal(SIGTERM);
    EXPECT_EQ(server.stop(), 0) << server.output() << server.errors();
    // An orderly stop with the setting on always ends with /shutdown: none came, nor anything before.
    EXPECT_EQ(sdk.lines(), std::vector<std::string>{});
    EXPECT_EQ(server.output().find("game-server SDK"), std::string::npos) << server.output();
}

TEST(ServiceWatchdogE2E, PingsWhileTheLoopRunsAndStatusFollowsThePlayers) {
    ServerProcess server;
    NotifySocket notify(server.dir() + "/notify.sock");
    ASSERT_TRUE(notify.bound());
    server.set_arguments({"--service"});
    server.set_environment("NOTIFY_SOCKET", server.dir() + "/notify.sock");
    server.set_environment("WATCHDOG_USEC", "400000");  // a ping every 0.2 s
    server.write_flat_map();
    ASSERT_TRUE(server.start());

    std::optional<std::string> ready = notify.receive(20s);
    ASSERT_TRUE(ready.has_value()) << server.output() << server.errors();
    EXPECT_EQ(ready->rfind("READY=1\nSTATUS=Players 0/", 0), 0u) << *ready;
    EXPECT_NE(ready->find(", map default, mode ctf"), std::string::npos) << *ready;
    size_t pings = 0;
    for (int i = 0; i < 100 && pings < 3; ++i) {
        std::optional<std::string> message = notify.receive(5s);
        ASSERT_TRUE(message.has_value()) << server.output();
        if (*message == "WATCHDOG=1") ++pings;
    }
    EXPECT_EQ(pings, 3u);

    TestClient client;
    ASSERT_TRUE(client.connect(server.port()));
    TestClient::JoinOptions join;
    join.map_x = join.map_y = join.map_z = 64;
    auto joined = client.complete_join(join);
    ASSERT_TRUE(joined.ok) << joined.error;
    std::optional<std::string> status;
    for (int i = 0; i < 200 && !status; ++i) {
        client.service(20);
        for (const std::string& message : notify.take())
            if (message.rfind("STATUS=Players 1/", 0) == 0) status = message;
    }
    ASSERT_TRUE(status.has_value()) << server.output();
    EXPECT_NE(status->find(", map default, mode ctf"), std::string::npos) << *status;

    server.send_signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(10s), 0) << server.output() << server.errors();
    const std::vector<std::string> last = notify.take();
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(last.back(), "STOPPING=1\nSTATUS=Shutting down");
}

}  // namespace
