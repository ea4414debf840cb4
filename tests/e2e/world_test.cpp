/*
 * Runs the server as a process of its own through ServerProcess and judges it from outside, by its
 * output lines, error lines and exit status. Each test puts the world's files in the server's
 * folder before start(), since the server reads them while starting. The cases go from worlds that
 * load, through worlds that end the process during the start, to a map file spoiled while a player
 * is connected. In the last case TestClient joins again after each reset and compares the world it
 * receives with the first one.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "log_lines.h"
#include "protocol/packets.h"
#include "server_process.h"
#include "test_client.h"

using namespace std::chrono_literals;

namespace {

// Runs the map generator in the server's folder; false when it is not built.
bool generate(const ServerProcess& server, const std::string& args) {
    // The path is a build-time macro, and an empty one means there is no generator to run.
    const std::string bin = TESSARK_MAPGEN_BIN;
    if (bin.empty()) return false;
    // The cd makes relative output names land in the server's folder, and && keeps the generator
    // from running if the cd fails. The paths are quoted for the shell, while args is left bare so
    // that the shell splits it into separate options.
    const std::string cmd = "cd '" + server.dir() + "' && '" + bin + "' " + args + " > /dev/null";
    return std::system(cmd.c_str()) == 0;
}

}  // namespace

TEST(WorldE2E, GeneratedWorldIsLoadedAndTheServerStarts) {
    // Skipping here keeps a build without the generator from failing at the ASSERT on generate()
    // below.
    if (std::string(TESSARK_MAPGEN_BIN).empty()) GTEST_SKIP() << "tessark-mapgen not built";
    // The generator's own default world, and a small one of another seed.
    for (const char* args : {"", "--seed 9 --size 128 128 64 --output default"}) {
        SCOPED_TRACE(args);
        // A new server for each argument string, so the second world is not loaded from a folder
        // that holds the first one's files.
        ServerProcess server;
        ASSERT_TRUE(generate(server, args));
        ASSERT_TRUE(server.start());
        ASSERT_TRUE(server.wait_for_output("Server started", 20s)) << server.output() << server.errors();

        const std::string out = ServerProcess::strip_colors(server.output());
        // Where map loading begins. The WARNING check below starts from here, so warnings printed
        // earlier do not count.
        const size_t reset = out.find("STATUS: Selecting");
        size_t at = 0;
        for (const char* line :
             {"STATUS: Selecting default as map", "STATUS: Loading spawn ranges from map file", "STATUS: Loading map",
              "STATUS: Finished loading map", "STATUS: Transforming map from VXL", "STATUS: Finished transforming map",
              "Server started"}) {
            // Each search starts at the previous match, so the lines must appear in the listed
            // order, though others may stand between them.
            size_t found = out.find(line, at);
            ASSERT_NE(found, std::string::npos) << line << "\n" << out;
            at = found;
        }
        // The generated settings file has every key: no fallbacks, no malformed map.
        EXPECT_EQ(out.find("WARNING", reset), std::string::npos) << out;
        EXPECT_EQ(server.stop(), 0);
    }
}

TEST(WorldE2E, OversizeMapStopsTheServer) {
    ServerProcess server;
    // 16 x 16 x 16 allows 16 * 16 * 8 * 8 = 16384 bytes.
    ServerProcess::FlatMap map;
    // The size is kept tiny so that a small file is already over the limit worked out above.
    map.size_x = map.size_y = map.size_z = 16;
    map.floor_z = 10;
    server.write_flat_map(map);
    // One byte above the 16384 allowed. It is written after write_flat_map so that these bytes are
    // what default.vxl holds when the server starts, beside settings that still give the size as
    // 16.
    server.write_file("default.vxl", std::string(16385, '\0'));
    ASSERT_TRUE(server.start());
    std::optional<int> status = server.wait_exit(20s);
    // Only the fact that the process ended is checked here, not its status; the next test compares
    // the status as well.
    ASSERT_TRUE(status.has_value()) << server.output();
    EXPECT_NE(
        server.errors().find(piped("\e[0;31mERROR: Map file default.vxl is larger then maximum VXL size of X: 16, "
                                   "Y: 16, Z: 16. Please set the correct map size in libgridstone\e[0;37m\n")),
        std::string::npos)
        << server.errors();
}

// The two world failures that end the process at once, with status 1 and no start.
TEST(WorldE2E, UnopenableMapOrSpawnBoxesOutsideTheMapEndWithStatusOne) {
    struct Case {
        const char* name;
        // When false, write_flat_map is not called and no default.vxl is put in the folder, which
        // gives the first error.
        bool write_map;
        const char* error;
    };
    for (const Case& c :
         {Case{"missing map file", false,
               "\e[0;31mERROR: Unable to open map at path default.vxl with error: No such file or "
               "directory\e[0;37m\n"},
          Case{"spawn box outside", true, "\e[0;31mERROR: Map spawn ranges are outside of map limits\e[0;37m\n"}}) {
        SCOPED_TRACE(c.name);
        ServerProcess server;
        if (c.write_map) {
            ServerProcess::FlatMap map;
            map.size_x = map.size_y = map.size_z = 16;
            map.floor_z = 10;
            // Columns of a map 16 wide run from 0 to 15, so the x of 16 in team1_end is just
            // outside. The other corners are all inside, which leaves this one value to cause the
            // error.
            map.settings = {{"team1_start", {0, 0}}, {"team1_end", {16, 4}},   {"team2_start", {10, 10}},
                            {"team2_end", {12, 12}}, {"fog_color", {1, 2, 3}}, {"author", "tests"}};
            server.write_flat_map(map);
        }
        ASSERT_TRUE(server.start());
        std::optional<int> status = server.wait_exit(20s);
        ASSERT_TRUE(status.has_value()) << server.output();
        EXPECT_EQ(*status, 1);
        EXPECT_NE(server.errors().find(piped(c.error)), std::string::npos) << server.errors();
        // Shows that the process gave up before it reported a start, not after.
        EXPECT_EQ(server.output().find("Server started"), std::string::npos) << server.output();
    }
}

// The only map of the rotation removed after the start, then made a folder:
// each reset skips it with an ERROR line and starts the match again on the
// world as it stands; the player rejoins it and the server runs on.
TEST(WorldE2E, AMapSpoiledAfterTheStartIsSkippedAtAResetAndTheServerGoesOn) {
    ServerProcess server;
    server.write_flat_map();
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.wait_for_output("Server started", 20s)) << server.output() << server.errors();
    TestClient player;
    ASSERT_TRUE(player.connect(server.port()));
    TestClient::JoinOptions options;
    options.map_x = options.map_y = options.map_z = 64;
    auto joined = player.complete_join(options);
    ASSERT_TRUE(joined.ok) << joined.error;

    const std::string vxl = server.dir() + "/default.vxl";
    struct Step {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing and get the
        // path as their argument.
        void (*spoil)(const std::string&);
        const char* why;
    };
    // The order matters: create_directory needs the name to be free, which the removal in the
    // first step sees to.
    const Step steps[] = {
        {"removed", [](const std::string& f) { std::filesystem::remove(f); },
         "\e[0;31mERROR: Unable to open map at path default.vxl with error: No such file or directory\e[0;37m\n"},
        {"made a folder", [](const std::string& f) { std::filesystem::create_directory(f); },
         "\e[0;31mERROR: Unable to open map at path default.vxl with error: Is a directory\e[0;37m\n"},
    };
    size_t resets = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.spoil(vxl);
        // Emptied before the reset, so that complete_join cannot take packets of the earlier join
        // for new ones.
        player.clear_received();
        ASSERT_TRUE(server.send_input("/reset\n"));
        ++resets;
        // The reason differs between the two steps, so the line from the first reset cannot
        // satisfy the wait in the second.
        ASSERT_TRUE(server.wait_for_error(piped(step.why), 10s)) << server.errors();
        // The start has already printed this line once, hence the 1: the first reset waits for 2
        // occurrences and the second for 3.
        ASSERT_TRUE(server.wait_for_output_count("Selecting default as map", 1 + resets, 10s)) << server.output();
        ASSERT_TRUE(
            server.wait_for_error(piped("\e[0;31mERROR: Map default cannot be used. Skipping it\e[0;37m\n"), 10s))
            << server.errors();
        ASSERT_TRUE(server.wait_for_error(
            piped("\e[0;31mERROR: No map of the rotation can be used. Restarting the match on default\e[0;37m\n"), 10s))
            << server.errors();
        // The same connection joins again without a new connect(), which shows that the reset did
        // not drop the player.
        auto again = player.complete_join(options);
        ASSERT_TRUE(again.ok) << again.error;
        EXPECT_EQ(again.vxl, joined.vxl);  // nothing was built meanwhile
    }

    // Still taking newcomers.
    TestClient late;
    ASSERT_TRUE(late.connect(server.port()));
    auto late_join = late.complete_join(options);
    EXPECT_TRUE(late_join.ok) << late_join.error;
    player.disconnect();
    late.disconnect();
    EXPECT_EQ(server.stop(), 0) << server.errors();
}
