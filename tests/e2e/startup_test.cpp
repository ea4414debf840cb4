/*
 * Starts the real server as a separate process and judges it by its exit status, its output and
 * error text, and what a joining client receives. Each test builds a ServerProcess from a
 * configuration, puts any files it needs in the server's folder, starts it, and then waits either
 * for an exit or for the "Server started" line. The folder has to be ready before start(), and
 * output is read only after one of those waits, so the text being searched is already there. The
 * failure tests also check that startup stopped short of "Server started".
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "log_lines.h"
#include "server_process.h"
#include "test_client.h"
#include "udp_port.h"

using namespace std::chrono_literals;

TEST(Startup, WithoutConfigWarnsThreeTimesThenFailsOnTheMap) {
    // With nullopt the server finds no config.json, which is why the first expected error is "No
    // such file or directory".
    ServerProcess server(std::nullopt);
    ASSERT_TRUE(server.start());
    std::optional<int> status = server.wait_exit(20s);
    // An empty optional holds no status, so this check must come before the dereference below.
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 255);  // -1

    std::string out = server.output();
    size_t port =
        out.find(piped("\e[0;33mWARNING: Failed to find port number in config, falling back to 32887\e[0;37m\n"));
    size_t master =
        out.find(piped("\e[0;33mWARNING: Failed to find master variable in config, falling back to 1\e[0;37m\n"));
    size_t mode = out.find(piped("\e[0;33mWARNING: Failed to find gamemode in config, falling back to 0\e[0;37m\n"));
    ASSERT_NE(port, std::string::npos) << out;
    ASSERT_NE(master, std::string::npos) << out;
    ASSERT_NE(mode, std::string::npos) << out;
    // Both positions are known to be real by now; npos is the largest size_t and would make these
    // comparisons misleading.
    EXPECT_LT(port, master);
    EXPECT_LT(master, mode);
    // The three searches above would still pass if a fourth warning appeared; the count rules that
    // out.
    EXPECT_EQ(server.count_output("WARNING"), 3u) << out;
    // The whole error text is compared, not searched, so any additional error line fails the test.
    EXPECT_EQ(without_stamps(server.errors()),
              piped("\e[0;31mERROR: Unable to read config file config.json: No such file or directory\e[0;37m\n"
                    "\e[0;31mERROR: Failed to find map name in config\e[0;37m\n"));
}

TEST(Startup, PortAlreadyTakenFailsWithStatusOne) {
    // Must outlive the server's attempt to open the port; as a local it holds the port until the
    // test ends.
    LoopbackUdpPort held;
    ASSERT_NE(held.port(), 0);
    auto config = ServerProcess::minimal_config();
    config["port"] = held.port();
    ServerProcess server(config);
    ASSERT_TRUE(server.start());
    std::optional<int> status = server.wait_exit(20s);
    ASSERT_TRUE(status.has_value()) << server.output();
    EXPECT_EQ(*status, 1);
    // Shows that startup got as far as the configured port, so the status comes from opening it
    // and not from an earlier step.
    EXPECT_NE(server.output().find("Creating server at port " + std::to_string(held.port())), std::string::npos);
    // The cause is on the line after.
    EXPECT_EQ(without_stamps(server.errors()),
              piped("\e[0;31mERROR: Failed to create server\e[0;37m\n\e[0;31mERROR: Could not open UDP port " +
                    std::to_string(held.port()) + ": Address already in use\e[0;37m\n"));
    EXPECT_EQ(server.output().find("Server started"), std::string::npos);
}

TEST(Startup, EndOfInputStopsTheServer) {
    ServerProcess server;
    server.write_flat_map();
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.wait_for_output(piped("\e[0;32mSTATUS: Server started\e[0;37m\n"), 20s))
        << server.output() << server.errors();
    std::string out = server.output();
    const std::string order[] = {"Welcome to Tessark server", "Initializing ENet",
                                 "Creating server at port " + std::to_string(server.port()), "Intializing server",
                                 "Server started"};
    size_t at = 0;
    for (const std::string& step : order) {
        // Each search begins where the previous step was found, so a step that was printed too
        // early is not found and the order is checked along with the presence.
        size_t found = out.find(step, at);
        ASSERT_NE(found, std::string::npos) << step << "\n" << out;
        at = found;
    }
    EXPECT_EQ(server.stop(20s), 0) << server.output() << server.errors();
    // The output is fetched again because the copy in out was taken before the server was stopped.
    EXPECT_NE(server.output().find(piped("\e[0;32mSTATUS: Exiting\e[0;37m\n")), std::string::npos) << server.output();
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
    EXPECT_NE(configured.output().find(piped("Creating server at port " + std::to_string(port) + "\e[0;37m\n")),
              std::string::npos);

    TestClient client;
    ASSERT_TRUE(client.connect(port));
    TestClient::JoinOptions options;
    options.map_x = options.map_y = options.map_z = 64;
    TestClient::JoinResult join = client.complete_join(options);
    ASSERT_TRUE(join.ok) << join.error;
    std::vector<uint8_t> state = packet_bytes(join.state);
    // The size check guards the fixed offsets below, which would run past the end of a shorter
    // packet.
    ASSERT_EQ(state.size(), 104u);
    // Colours go out in the order configured, read by clients as blue, green, red.
    EXPECT_EQ(std::vector<uint8_t>(state.begin() + 5, state.begin() + 11),
              (std::vector<uint8_t>{10, 20, 30, 40, 50, 60}));
    // The first name starts at byte 11, right after the six colour bytes 5 to 10; the second
    // starts ten bytes later, at 21. Only the letters are compared, not what follows them.
    EXPECT_EQ(std::string(state.begin() + 11, state.begin() + 16), std::string("Green"));
    EXPECT_EQ(std::string(state.begin() + 21, state.begin() + 25), std::string("Gold"));
    client.disconnect();
    EXPECT_EQ(configured.stop(20s), 0);
}

// Every way the server ends because it cannot run ends with a status that
// says so, and the lines saying why are written as before.
TEST(Startup, EachFailureToStartEndsWithItsStatus) {
    struct Case {
        const char* name;
        std::function<void(ServerProcess&)> prepare;  // on a folder with a flat default map
        // Left empty when prepare writes config.json itself.
        std::optional<nlohmann::ordered_json> config;
        int status;
        const char* says;  // in the output or the errors
    };
    // Builds a fresh minimal configuration on each call and adds or replaces one key, so a row
    // differs from a working setup in that setting alone.
    auto with = [](const char* key, nlohmann::ordered_json value) {
        nlohmann::ordered_json config = ServerProcess::minimal_config();
        config[key] = std::move(value);
        return config;
    };
    // Removing a key is beyond the helper above, which can only set one.
    nlohmann::ordered_json no_map_list = ServerProcess::minimal_config();
    no_map_list.erase("map");
    auto nothing = [](ServerProcess&) {};
    // Failures to get the settings or the map entry end with 255, the others with 1. The oversize
    // map is 64 * 64 * 32 * 8 + 1 = 1048577 bytes, and {5} is a list whose single entry is a
    // number instead of a name.
    const Case cases[] = {
        {"game mode 1", nothing, with("gamemode", 1), 1, "WARNING: GameMode not supported properly yet"},
        {"game mode 3", nothing, with("gamemode", 3), 1, "WARNING: GameMode not supported properly yet"},
        {"game mode 7", nothing, with("gamemode", 7), 1, "ERROR: Unknown GameMode"},
        {"empty map list", nothing, with("map", nlohmann::ordered_json::array()), 1, "ERROR: No maps in the map list"},
        {"no name in the map list", nothing, with("map", {5}), 1, "ERROR: No maps in the map list"},
        {"oversize map", [](ServerProcess& s) { s.write_file("default.vxl", std::string(64 * 64 * 32 * 8 + 1, 0)); },
         ServerProcess::minimal_config(), 1, "ERROR: Map file default.vxl is larger then maximum VXL size"},
        {"missing map file", [](ServerProcess& s) { std::filesystem::remove(s.dir() + "/default.vxl"); },
         ServerProcess::minimal_config(), 1, "ERROR: Unable to open map at path default.vxl"},
        {"ban list a folder", [](ServerProcess& s) { std::filesystem::create_directory(s.dir() + "/Bans.json"); },
         ServerProcess::minimal_config(), 1, "ERROR: Unable to read ban list Bans.json"},
        {"no folder",
         [](ServerProcess& s) {
             s.set_arguments({"--dir", "no-such-folder"});
         },
         ServerProcess::minimal_config(), 1, "ERROR: Failed to enter folder no-such-folder"},
        {"no map list", nothing, no_map_list, 255, "ERROR: Failed to find map name in config"},
        {"settings not JSON", [](ServerProcess& s) { s.write_file("config.json", "{"); }, std::nullopt, 255,
         "ERROR: Unable to read config file config.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerProcess server(c.config);
        // Every row begins with a usable map, so a failure comes from what the row changes.
        server.write_flat_map();
        // Runs after the flat map is written, since some rows overwrite or remove default.vxl, and
        // before start(), so that files and arguments are in place.
        c.prepare(server);
        ASSERT_TRUE(server.start());
        const std::optional<int> status = server.wait_exit(20s);
        // A failed ASSERT leaves the whole test, so later rows are not run; the EXPECT checks
        // below let the loop go on.
        ASSERT_TRUE(status.has_value()) << server.output() << server.errors();
        EXPECT_EQ(*status, c.status) << server.output() << server.errors();
        // Joined because a row's text may be in either stream.
        const std::string said = server.output() + server.errors();
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
        EXPECT_EQ(said.find("Server started"), std::string::npos) << said;
    }
}
