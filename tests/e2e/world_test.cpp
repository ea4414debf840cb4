#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "server_process.h"

using namespace std::chrono_literals;

namespace {

// Runs the map generator in the server's folder; false when it is not built.
bool generate(const ServerProcess& server, const std::string& args) {
    const std::string bin = TESSARK_MAPGEN_BIN;
    if (bin.empty()) return false;
    const std::string cmd = "cd '" + server.dir() + "' && '" + bin + "' " + args + " > /dev/null";
    return std::system(cmd.c_str()) == 0;
}

}  // namespace

TEST(WorldE2E, GeneratedWorldIsLoadedAndTheServerStarts) {
    if (std::string(TESSARK_MAPGEN_BIN).empty()) GTEST_SKIP() << "tessark-mapgen not built";
    // The generator's own default world, and a small one of another seed.
    for (const char* args : {"", "--seed 9 --size 128 128 64 --output default"}) {
        SCOPED_TRACE(args);
        ServerProcess server;
        ASSERT_TRUE(generate(server, args));
        ASSERT_TRUE(server.start());
        ASSERT_TRUE(server.wait_for_output("Server started", 20s)) << server.output() << server.errors();

        const std::string out = ServerProcess::strip_colors(server.output());
        const size_t reset = out.find("STATUS: Selecting");
        size_t at = 0;
        for (const char* line :
             {"STATUS: Selecting default as map", "STATUS: Loading spawn ranges from map file", "STATUS: Loading map",
              "STATUS: Finished loading map", "STATUS: Transforming map from VXL", "STATUS: Finished transforming map",
              "Server started"}) {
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
    map.size_x = map.size_y = map.size_z = 16;
    map.floor_z = 10;
    server.write_flat_map(map);
    server.write_file("default.vxl", std::string(16385, '\0'));
    ASSERT_TRUE(server.start());
    std::optional<int> status = server.wait_exit(20s);
    ASSERT_TRUE(status.has_value()) << server.output();
    EXPECT_NE(server.errors().find("\e[0;31mERROR: Map file default.vxl is larger then maximum VXL size of X: 16, "
                                   "Y: 16, Z: 16. Please set the correct map size in libgridstone\e[0;37m\n"),
              std::string::npos)
        << server.errors();
}
