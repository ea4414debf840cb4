// Settings checked at start: each broken config.json, and each bad map of the
// map list, is named before the server starts, and the start stops with a
// status that is not 0.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "log_lines.h"
#include "server_process.h"

using namespace std::chrono_literals;

namespace {

using Json = nlohmann::ordered_json;

// Builds a whole expected log line: colour code 31 (red) for an error, 33 (yellow) for a warning,
// and 37 to end either one.
std::string error(const std::string& text) { return piped("\e[0;31mERROR: " + text + "\e[0;37m\n"); }
std::string warning(const std::string& text) { return piped("\e[0;33mWARNING: " + text + "\e[0;37m\n"); }

// Starts from a config that works and sets one key, adding it if it is absent, so that a test's
// outcome comes from that key alone.
Json with(const char* key, Json value) {
    Json config = ServerProcess::minimal_config();
    config[key] = std::move(value);
    return config;
}

// Runs the program once for each case and compares its whole standard error, so an extra message
// fails the test as much as a missing one.
TEST(BadConfig, EachBrokenConfigIsNamedAndStopsTheStart) {
    struct Case {
        const char* name;
        std::optional<Json> config;  // written with the harness's port; nullopt: `text` as it stands
        std::string text;            // nullopt config and empty text: no config.json at all
        std::string errors;          // all of standard error
        int status;
    };
    // The end of the message shared by the port cases; the rejected value stands before it as
    // JSON, so a text keeps its quotes.
    const std::string port = "must be an integer from 1 to 65535";
    const Case cases[] = {
        {"port past 65535", with("port", 70000), "", error("Config value of port is 70000, " + port), 1},
        {"negative port", with("port", -5), "", error("Config value of port is -5, " + port), 1},
        {"port as text", with("port", "4000"), "", error("Config value of port is \"4000\", " + port), 1},
        {"colour of 300", with("team1_color", {300, 0, 0}), "",
         error("Config value of team1_color is [300,0,0], must be an array of 3 integers from 0 to 255"), 1},
        {"delay of 300 minutes", with("periodic_delays", {1, 300}), "",
         error("Config value of periodic_delays is [1,300], must be an array of at most 5 integers from 0 to 255"), 1},
        {"statistics past a day", with("loop_stats_interval", 86401), "",
         error("Config value of loop_stats_interval is 86401, must be an integer from 0 to 86400 seconds"), 1},
        {"compression as true", with("compress_datagrams", true), "",
         error("Config value of compress_datagrams is true, must be 0 or 1"), 1},
        {"registration of 2", with("master", 2), "", error("Config value of master is 2, must be 0 or 1"), 1},
        {"fleet reports as true", with("fleet_sdk", true), "",
         error("Config value of fleet_sdk is true, must be 0 or 1"), 1},
        {"password not a text", with("admin_password", Json::array({"Open-Sesame"})), "",
         error("Config value of admin_password is an array, must be a string"), 1},
        {"map list not a list", with("map", "default"), "",
         error("Config value of map is \"default\", must be an array of strings"), 1},
        {"not an object", Json::array({"default"}), "", error("Config file config.json holds an array, not an object"),
         1},
        {"every problem at once",
         Json{{"port", 70000}, {"gamemode", "ctf"}, {"map", {"default"}}, {"team2_color", {0, 0}}}, "",
         error("Config value of port is 70000, " + port) +
             error("Config value of gamemode is \"ctf\", must be an integer from 0 to 255") +
             error("Config value of team2_color is [0,0], must be an array of 3 integers from 0 to 255"),
         1},
        // A file that cannot be read leaves no settings: the required ones are then missing (-1).
        {"JSON error", std::nullopt,
         "{\n  \"map\": [\"default\"],\n  \"port\": 4000,,\n  \"welcome_messages\": []\n}\n",
         error("Unable to read config file config.json: not valid JSON at line 3, column 16") +
             error("Failed to find map name in config"),
         255},
        {"no config file", std::nullopt, "",
         error("Unable to read config file config.json: No such file or directory") +
             error("Failed to find map name in config"),
         255},
    };
    for (const Case& c : cases) {
        // Adds the case's name to a failure message, since the checks below are the same lines for
        // all cases.
        SCOPED_TRACE(c.name);
        ServerProcess server(c.config);
        server.write_flat_map();
        // With neither a config nor a text nothing is written here, which leaves the case without
        // a config.json.
        if (!c.config && !c.text.empty()) server.write_file("config.json", c.text);
        // Succeeds for a broken config too: the process does start, and the refusal shows in how
        // it ends. A failed ASSERT here ends the whole test, so the remaining cases do not run.
        ASSERT_TRUE(server.start());
        // The process must end by itself; after 20 s without an exit the status is empty and the
        // check below fails.
        std::optional<int> status = server.wait_exit(20s);
        ASSERT_TRUE(status.has_value()) << server.output();
        EXPECT_EQ(*status, c.status);
        // Time stamps differ from run to run, so they are removed before the comparison.
        EXPECT_EQ(without_stamps(server.errors()), c.errors);
        EXPECT_EQ(server.output().find("Server started"), std::string::npos) << server.output();
    }
}

// The misspelt key has one letter too many, close enough to the real one to be suggested. Its
// value of 5 is ignored and does not hinder the start.
TEST(BadConfig, AnUnknownKeyIsWarnedAboutWithTheNearestKnownOneAndTheServerStarts) {
    ServerProcess server(with("loop_stats_intervall", 5));
    server.write_flat_map();
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.wait_for_output("Server started", 20s)) << server.output() << server.errors();
    // The warning is looked for in standard output; standard error must stay empty, as checked
    // after the stop.
    EXPECT_NE(server.output().find(
                  warning("Unknown config key loop_stats_intervall, ignoring it; did you mean loop_stats_interval?")),
              std::string::npos)
        << server.output();
    // Stopped before standard error is read, so that messages from the shutdown are covered too.
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(without_stamps(server.errors()), "");
}

// A list of many entries of a good map and one bad one: the first world
// reset picks one at random, so either the check names the bad map (nearly
// always) or the reset that picked it does.
Json list_with(const std::string& odd_one) {
    // Makes 201 entries, so a random draw hits the odd one about once in 200 runs.
    Json maps = Json::array();
    for (int i = 0; i < 200; ++i) maps.push_back("default");
    maps.push_back(odd_one);
    return with("map", maps);
}

// The first world reset logs this line for the entry it drew, and at start-up it tries just one.
// True therefore means that the reset met the bad map itself. Ask only once the server has started
// or ended, when the line must have been written.
bool picked_first(const ServerProcess& server, const std::string& name) {
    return server.output().find("STATUS: Selecting " + name + " as map") != std::string::npos;
}

// Either way the status is 1 and the server does not start; what differs is the wording, which
// depends on whether the reset or the check of the list came upon the file.
TEST(BadConfig, AMissingMapInTheListStopsTheStartWithItsName) {
    ServerProcess server(list_with("gone"));
    server.write_flat_map();
    ASSERT_TRUE(server.start());
    // Waiting for the exit first means that the output searched by picked_first is complete.
    std::optional<int> status = server.wait_exit(20s);
    ASSERT_TRUE(status.has_value()) << server.output();
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(without_stamps(server.errors()),
              picked_first(server, "gone")
                  ? error("Unable to open map at path gone.vxl with error: No such file or directory")
                  : error("Map file gone.vxl in the map list cannot be read: No such file or directory"));
    EXPECT_EQ(server.output().find("Server started"), std::string::npos) << server.output();
}

// Unlike a missing file, a damaged one is still usable, so it costs a warning and not the start.
TEST(BadConfig, AMalformedMapInTheListIsWarnedAboutAndTheServerStarts) {
    ServerProcess server(list_with("short"));
    server.write_flat_map();
    ServerProcess::FlatMap map;
    map.name = "short";
    // The map is first written whole under this name, then its .vxl is replaced by a shortened
    // one.
    server.write_flat_map(map);
    // 125 of the 64 x 64 columns: a reset keeps them and makes the rest solid.
    server.write_file("short.vxl", ServerProcess::flat_map_vxl(map).substr(0, 125 * 8));
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.wait_for_output("Server started", 20s)) << server.output() << server.errors();
    // The reset says what it does with the rest of the world, while the check of the list gives
    // just the place of the damage.
    const std::string line =
        picked_first(server, "short")
            ? "Map file short.vxl is malformed at column (61, 1); keeping what was decoded, the rest is solid ground"
            : "Map file short.vxl in the map list is malformed at column (61, 1)";
    EXPECT_NE(server.output().find(warning(line)), std::string::npos) << server.output();
    EXPECT_EQ(server.stop(), 0);
    // The damage must be reported as a warning alone, with nothing on standard error.
    EXPECT_EQ(without_stamps(server.errors()), "");
}

}  // namespace
