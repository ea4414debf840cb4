#include <gtest/gtest.h>

#include <chrono>

#include "server_process.h"
#include "test_client.h"
#include "udp_port.h"

using namespace std::chrono_literals;

TEST(Startup, WithoutConfigWarnsThreeTimesThenFailsOnTheMap) {
    ServerProcess server(std::nullopt);
    ASSERT_TRUE(server.start());
    std::optional<int> status = server.wait_exit(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 255);  // -1

    std::string out = server.output();
    size_t port = out.find("\e[0;33mWARNING: Failed to find port number in config, falling back to 32887\e[0;37m\n");
    size_t master = out.find("\e[0;33mWARNING: Failed to find master variable in config, falling back to 1\e[0;37m\n");
    size_t mode = out.find("\e[0;33mWARNING: Failed to find gamemode in config, falling back to 0\e[0;37m\n");
    ASSERT_NE(port, std::string::npos) << out;
    ASSERT_NE(master, std::string::npos) << out;
    ASSERT_NE(mode, std::string::npos) << out;
    EXPECT_LT(port, master);
    EXPECT_LT(master, mode);
    EXPECT_EQ(server.count_output("WARNING"), 3u) << out;
    EXPECT_EQ(server.errors(),
              "\e[0;31mERROR: Unable to read config file config.json: No such file or directory\e[0;37m\n"
              "\e[0;31mERROR: Failed to find map name in config\e[0;37m\n");
}

TEST(Startup, PortAlreadyTakenFailsWithStatusOne) {
    LoopbackUdpPort held;
    ASSERT_NE(held.port(), 0);
    auto config = ServerProcess::minimal_config();
    config["port"] = held.port();
    ServerProcess server(config);
    ASSERT_TRUE(server.start());
    std::optional<int> status = server.wait_exit(20s);
    ASSERT_TRUE(status.has_value()) << server.output();
    EXPECT_EQ(*status, 1);
    EXPECT_NE(server.output().find("Creating server at port " + std::to_string(held.port())), std::string::npos);
    // The cause is on the line after.
    EXPECT_EQ(server.errors(),
              "\e[0;31mERROR: Failed to create server\e[0;37m\n\e[0;31mERROR: Could not open UDP port " +
                  std::to_string(held.port()) + ": Address already in use\e[0;37m\n");
    EXPECT_EQ(server.output().find("Server started"), std::string::npos);
}

TEST(Startup, EndOfInputStopsTheServer) {
    ServerProcess server;
    server.write_flat_map();
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.wait_for_output("\e[0;32mSTATUS: Server started\e[0;37m\n", 20s))
        << server.output() << server.errors();
    std::string out = server.output();
    const std::string order[] = {"Welcome to Tessark server", "Initializing ENet",
                                 "Creating server at port " + std::to_string(server.port()), "Intializing server",
                                 "Server started"};
    size_t at = 0;
    for (const std::string& step : order) {
        size_t found = out.find(step, at);
        ASSERT_NE(found, std::string::npos) << step << "\n" << out;
        at = found;
    }
    EXPECT_EQ(server.stop(20s), 0) << server.output() << server.errors();
    EXPECT_NE(server.output().find("\e[0;32mSTATUS: Exiting\e[0;37m\n"), std::string::npos) << server.output();
    EXPECT_EQ(server.errors(), "");
}

TEST(Startup, SettingsReachTheJoiningClient) {
    const uint16_t port = ServerProcess::free_udp_port();
    ASSERT_NE(port, 0);
    auto config = ServerProcess::minimal_config();
    config["port"] = port;
    config["team1_name"] = "Green";
    config["team2_name"] = "Gold";
    config["team1_color"] = {10, 20, 30};
    config["team2_color"] = {40, 50, 60};
    ServerProcess configured(config);
    configured.write_flat_map();
    ASSERT_TRUE(configured.start());
    ASSERT_TRUE(configured.wait_for_output("Server started", 20s)) << configured.output() << configured.errors();
    EXPECT_NE(configured.output().find("Creating server at port " + std::to_string(port) + "\e"), std::string::npos);

    TestClient client;
    ASSERT_TRUE(client.connect(port));
    TestClient::JoinOptions options;
    options.map_x = options.map_y = options.map_z = 64;
    TestClient::JoinResult join = client.complete_join(options);
    ASSERT_TRUE(join.ok) << join.error;
    std::vector<uint8_t> state = packet_bytes(join.state);
    ASSERT_EQ(state.size(), 104u);
    // Colours go out in the order configured, read by clients as blue, green, red.
    EXPECT_EQ(std::vector<uint8_t>(state.begin() + 5, state.begin() + 11),
              (std::vector<uint8_t>{10, 20, 30, 40, 50, 60}));
    EXPECT_EQ(std::string(state.begin() + 11, state.begin() + 16), std::string("Green"));
    EXPECT_EQ(std::string(state.begin() + 21, state.begin() + 25), std::string("Gold"));
    client.disconnect();
    EXPECT_EQ(configured.stop(20s), 0);
}
