// What an operator does around a running server: start it as a service with
// no console, ask it what it is doing, stop it with a signal, hear from it
// through a service manager's notification socket, and draw a map.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <png.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "notify_socket.h"
#include "protocol/transport.h"
#include "server_process.h"
#include "test_client.h"
#include "udp_port.h"
#include "world/map.h"
#include "world/preview.h"

using namespace std::chrono_literals;

namespace {

// Runs one of the command-line tools in a folder of its own to its end.
struct ToolRun {
    std::optional<int> status;  // nullopt: still running after the wait
    std::string out, err;
};

// The caller owns the tool, so it can put files into the folder beforehand and read the results
// there afterwards. A tool that fails to start also leaves the status at nullopt, with both texts
// empty.
ToolRun run_tool(ServerProcess& tool, std::vector<std::string> arguments,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    tool.set_arguments(std::move(arguments));
    ToolRun run;
    if (!tool.start()) return run;
    // The texts are fetched after this wait, so for a tool that has ended they hold its last lines
    // too.
    run.status = tool.wait_exit(timeout);
    run.out = tool.output();
    run.err = tool.errors();
    return run;
}

// The options go first and the address last. The tool gets no config.json, since everything it
// needs is on its command line.
ToolRun query(uint16_t port, std::vector<std::string> options = {}) {
    ServerProcess tool(std::nullopt, TESSARK_QUERY_BIN);
    options.push_back("127.0.0.1:" + std::to_string(port));
    return run_tool(tool, std::move(options));
}

// A server on a small flat world that has started and stops on SIGTERM.
void start(ServerProcess& server) {
    server.write_flat_map();
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.wait_for_output("Server started", 20s)) << server.output() << server.errors();
    // The started line alone does not prove that the handler is in place. A SIGTERM that came
    // before it would kill the process by default, with no orderly shutdown and no exit status.
    ASSERT_TRUE(server.wait_until_catching(SIGTERM, 10s));
}

// SIGTERM; the server must say goodbye to the client at once, not leave it
// to time out, and end in order with status 0 well before the watchdog.
void stop_with_sigterm(ServerProcess& server, TestClient& client) {
    server.send_signal(SIGTERM);
    // ENet would take at least 5 s to notice a server that just vanished.
    std::optional<uint32_t> reason = client.wait_disconnect(3s);
    ASSERT_TRUE(reason.has_value()) << "the client was not told";
    EXPECT_EQ(*reason, REASON_SERVER_STOPPING);
    std::optional<int> status = server.wait_exit(10s);
    ASSERT_TRUE(status.has_value()) << server.output();
    EXPECT_EQ(*status, 0) << server.output() << server.errors();
    // Taken after the exit, so the closing lines are in it. The positions of the two messages then
    // show their order.
    const std::string out = server.output();
    size_t received = out.find("STATUS: Received SIGTERM, shutting down");
    size_t exiting = out.find("STATUS: Exiting");
    ASSERT_NE(received, std::string::npos) << out;
    ASSERT_NE(exiting, std::string::npos) << out;
    EXPECT_LT(received, exiting);
    EXPECT_EQ(server.errors(), "");
}

}  // namespace

// --- service mode and signals --------------------------------------------

void PrintTo(ServerProcess::Input input, std::ostream* os) {
    *os << (input == ServerProcess::Input::Closed ? "input closed" : "input from the null device");
}

// The parameter is what the server finds as its standard input: none at all, or one that ends at
// the first read. Neither may stop it in service mode.
class ServiceMode : public ::testing::TestWithParam<ServerProcess::Input> {};

TEST_P(ServiceMode, StaysUpWithoutInputAnswersQueriesAndStopsInOrderOnSigterm) {
    ServerProcess server;
    server.set_arguments({"--service"});
    server.set_input(GetParam());
    start(server);

    TestClient client;
    ASSERT_TRUE(client.connect(server.port()));
    // A console would have taken the missing input as its end by now.
    ToolRun answer = query(server.port());
    // The status is an optional, so a query tool still running after the wait compares unequal to
    // 0 and fails here too.
    ASSERT_EQ(answer.status, 0) << answer.err;
    // The client above has connected but not joined, and it does not count as a player: 0 of 32.
    EXPECT_EQ(answer.out,
              "name:    Tessark Server\n"
              "map:     default\n"
              "mode:    ctf\n"
              "players: 0/32\n"
              "version: 0.75\n");
    EXPECT_TRUE(server.running());
    EXPECT_EQ(server.output().find("Console>"), std::string::npos) << "no console in service mode";

    stop_with_sigterm(server, client);
}

// The lambda gives the readable ending of each test's name. The framework accepts only letters,
// digits and underscores there, and the names must differ.
INSTANTIATE_TEST_SUITE_P(Input, ServiceMode,
                         ::testing::Values(ServerProcess::Input::Closed, ServerProcess::Input::Null),
                         [](const auto& info) {
                             return info.param == ServerProcess::Input::Closed ? "Closed" : "Null";
                         });

TEST(ServiceModeSignals, SigintStopsInOrderWithoutTheExitQuestion) {
    ServerProcess server;
    server.set_arguments({"--service"});
    start(server);
    ASSERT_TRUE(server.wait_until_catching(SIGINT, 10s));
    server.send_signal(SIGINT);
    std::optional<int> status = server.wait_exit(10s);
    ASSERT_TRUE(status.has_value()) << server.output();
    EXPECT_EQ(*status, 0);
    const std::string out = server.output();
    EXPECT_EQ(out.find("Are you sure"), std::string::npos);
    EXPECT_NE(out.find("STATUS: Received SIGINT, shutting down"), std::string::npos) << out;
    EXPECT_NE(out.find("STATUS: Exiting"), std::string::npos);
}

// SIGHUP (a service manager's reload) reads config.json again: a good file is
// taken, one with errors leaves the running settings, and the server keeps
// running through both until SIGTERM stops it as ever.
TEST(ServiceModeSignals, SighupReloadsTheSettingsAndAFileWithErrorsChangesNothing) {
    ServerProcess server;
    server.set_arguments({"--service"});
    start(server);
    ASSERT_TRUE(server.wait_until_catching(SIGHUP, 10s));

    nlohmann::ordered_json config = ServerProcess::minimal_config();
    config["port"] = server.port();
    config["welcome_messages"] = {"Reloaded hello"};
    config["server_name"] = "Later name";
    server.write_file("config.json", config.dump());
    server.send_signal(SIGHUP);
    ASSERT_TRUE(server.wait_for_output("STATUS: Changed for the next map: server_name", 10s))
        << server.output() << server.errors();
    std::string out = server.output();
    const size_t received = out.find("STATUS: Received SIGHUP, reloading the settings");
    const size_t reloaded = out.find("STATUS: Settings reloaded from config.json");
    ASSERT_NE(received, std::string::npos) << out;
    ASSERT_NE(reloaded, std::string::npos) << out;
    EXPECT_LT(received, reloaded);
    EXPECT_NE(out.find("STATUS: Changed now: welcome_messages"), std::string::npos) << out;
    EXPECT_EQ(out.find("shutting down"), std::string::npos) << out;
    EXPECT_EQ(server.errors(), "");

    // A newcomer hears the new welcome; the name waits for the next map.
    TestClient client;
    ASSERT_TRUE(client.connect(server.port()));
    TestClient::JoinOptions options;
    options.map_x = options.map_y = options.map_z = 64;
    TestClient::JoinResult join = client.complete_join(options);
    ASSERT_TRUE(join.ok) << join.error;
    auto welcome = client.wait_for(pkt::ID_CHAT_MESSAGE, 5s);
    ASSERT_TRUE(welcome.has_value());
    EXPECT_EQ(decode_packet<pkt::ChatMessage>(welcome->bytes).text.value, "Reloaded hello");
    std::optional<std::string> answer = udp_query(server.port(), "HELLOLAN", 2s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(nlohmann::json::parse(*answer, nullptr, false).value("name", ""), "Tessark Server") << *answer;

    server.write_file("config.json", "{\"map\": [\"default\"],");
    server.send_signal(SIGHUP);
    ASSERT_TRUE(server.wait_for_error(
        "Settings not reloaded: config.json has errors (see the log); the running settings stay", 10s))
        << server.output() << server.errors();
    EXPECT_NE(server.errors().find("ERROR: Unable to read config file config.json: "), std::string::npos)
        << server.errors();
    EXPECT_TRUE(server.running());
    answer = udp_query(server.port(), "HELLOLAN", 2s);
    EXPECT_TRUE(answer.has_value()) << "still serving";

    server.send_signal(SIGTERM);
    std::optional<uint32_t> reason = client.wait_disconnect(3s);
    ASSERT_TRUE(reason.has_value()) << "the client was not told";
    EXPECT_EQ(*reason, REASON_SERVER_STOPPING);
    EXPECT_EQ(server.wait_exit(10s), 0) << server.output() << server.errors();
    out = server.output();
    EXPECT_LT(out.find("STATUS: Received SIGTERM, shutting down"), out.find("STATUS: Exiting")) << out;
}

TEST(ConsoleModeSignals, SigtermStopsInOrderAndTellsTheClients) {
    ServerProcess server;  // no option: the console reads the held-open pipe
    start(server);
    TestClient client;
    ASSERT_TRUE(client.connect(server.port()));
    stop_with_sigterm(server, client);
}

TEST(ConsoleModeSignals, EndOfInputAlsoTellsTheClients) {
    ServerProcess server;
    start(server);
    TestClient client;
    ASSERT_TRUE(client.connect(server.port()));
    // No signal is involved, so stop_with_sigterm does not fit: it looks for the line that names
    // SIGTERM. The reason sent to the client must still be the same.
    server.close_input();
    std::optional<uint32_t> reason = client.wait_disconnect(3s);
    ASSERT_TRUE(reason.has_value()) << server.output();
    EXPECT_EQ(*reason, REASON_SERVER_STOPPING);
}

TEST(ServiceNotification, ReadyAfterStartedAndStoppingAtShutdown) {
    ServerProcess server;
    // Bound before the server starts, because a datagram sent to a path with no socket behind it
    // is lost and the ready message would never be seen.
    NotifySocket notify(server.dir() + "/notify.sock");
    ASSERT_TRUE(notify.bound());
    server.set_arguments({"--service"});
    server.set_environment("NOTIFY_SOCKET", server.dir() + "/notify.sock");
    start(server);

    std::optional<std::string> ready = notify.receive(10s);
    ASSERT_TRUE(ready.has_value());
    EXPECT_NE(ready->find("READY=1"), std::string::npos) << *ready;
    EXPECT_NE(server.output().find("Server started"), std::string::npos);
    // Must come before the SIGTERM, which brings a second message of its own.
    EXPECT_FALSE(notify.receive(0ms).has_value()) << "one message at start-up";

    server.send_signal(SIGTERM);
    std::optional<std::string> stopping = notify.receive(10s);
    ASSERT_TRUE(stopping.has_value());
    EXPECT_NE(stopping->find("STOPPING=1"), std::string::npos) << *stopping;
    EXPECT_EQ(server.wait_exit(10s), 0);
}

// --- command line ---------------------------------------------------------

TEST(CommandLine, DirAndConfigNameTheRunFolderAndTheSettingsFile) {
    ServerProcess server(std::nullopt);  // no config.json where it starts
    nlohmann::ordered_json config = ServerProcess::minimal_config();
    // The harness writes no settings here, so the port it picked has to go into the file by hand.
    // Otherwise the server would listen elsewhere and the query below would get no answer.
    config["port"] = server.port();
    config["server_name"] = "Elsewhere";
    server.write_file("world/settings/alt.json", config.dump());
    ServerProcess::FlatMap map;
    map.name = "world/default";  // the map list's "default", found in the run folder
    server.write_flat_map(map);
    // One option takes its value as the next argument, the other after an equals sign, so both
    // spellings are exercised. The settings path counts from the run folder: the file opened is
    // world/settings/alt.json.
    server.set_arguments({"--service", "--dir", "world", "--config=settings/alt.json"});
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.wait_for_output("Server started", 20s)) << server.output() << server.errors();

    // Only alt.json holds the name Elsewhere, so an answer with it proves which settings were
    // read.
    std::optional<std::string> answer = udp_query(server.port(), "HELLOLAN", 2s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(nlohmann::json::parse(*answer, nullptr, false).value("name", ""), "Elsewhere") << *answer;
    ASSERT_TRUE(server.wait_until_catching(SIGTERM, 10s));
    server.send_signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(10s), 0);
}

TEST(CommandLine, HelpAndMistakes) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string out_has, err_has;
    };
    // Three outcomes are told apart: 0 when the request was met, 2 when the command line itself is
    // wrong, and 1 when it is well formed but cannot be carried out, as with a folder that does
    // not exist.
    const Case cases[] = {
        {{"--help"}, 0, "--service", ""},
        {{"--frobnicate"}, 2, "", "tessark: unknown option --frobnicate"},
        {{"--config"}, 2, "", "--config needs a value"},
        {{"--dir", "no-such-folder"}, 1, "", "Failed to enter folder no-such-folder"},
    };
    for (const Case& c : cases) {
        ServerProcess server(std::nullopt);
        ToolRun run = run_tool(server, c.arguments);
        const std::string what = c.arguments[0];
        ASSERT_EQ(run.status, c.status) << what << run.out << run.err;
        EXPECT_NE(run.out.find(c.out_has), std::string::npos) << what << run.out;
        EXPECT_NE(run.err.find(c.err_has), std::string::npos) << what << run.err;
        // Only a wrong command line earns the usage text.
        EXPECT_EQ(run.err.find("Usage: tessark") != std::string::npos, c.status == 2) << what;
    }
    ServerProcess help(std::nullopt);
    ToolRun run = run_tool(help, {"--help"});
    for (const char* option : {"--service", "--dir DIR", "--config FILE", "--help"})
        EXPECT_NE(run.out.find(option), std::string::npos) << option;
}

// --- tessark-query --------------------------------------------------------

TEST(QueryTool, SilentPortExitsOneOnceItsTimeoutHasPassed) {
    // Something has to hold the port. On a closed one the system may refuse the datagram at once,
    // and the tool could end before its timeout.
    LoopbackUdpPort silent;
    ASSERT_NE(silent.port(), 0);
    const auto began = std::chrono::steady_clock::now();
    ToolRun run = query(silent.port(), {"--timeout", "0.3"});
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_EQ(run.status, 1) << run.out << run.err;
    // Only the lower bound is checked, since a busy machine may take longer but must not take
    // less.
    EXPECT_GE(took, 300ms);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("no answer within 0.3 s"), std::string::npos) << run.err;
    // Exactly one request arrived, so the tool does not ask again while it waits.
    EXPECT_EQ(silent.received(), std::vector<std::string>{"HELLOLAN"});
}

TEST(QueryTool, JsonPrintsTheAnswerAndMistakesExitTwo) {
    ServerProcess server;
    server.set_arguments({"--service"});
    start(server);
    ToolRun run = query(server.port(), {"--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    // Compared as text, so the order of the keys, the missing spaces and the single line end all
    // count.
    EXPECT_EQ(run.out,
              "{\"name\":\"Tessark Server\",\"players_current\":0,\"players_max\":32,\"map\":\"default\","
              "\"game_mode\":\"ctf\",\"game_version\":\"0.75\"}\n");

    for (std::vector<std::string> wrong : std::vector<std::vector<std::string>>{
             {"--timeout", "0", "127.0.0.1"}, {"127.0.0.1:99999"}, {"--nonsense", "127.0.0.1"}, {}}) {
        // Each mistake gets a fresh process: a timeout of zero, a port above 65535, an unknown
        // option and no address at all. All four must exit with 2 and show the usage.
        ServerProcess tool(std::nullopt, TESSARK_QUERY_BIN);
        ToolRun bad = run_tool(tool, wrong);
        EXPECT_EQ(bad.status, 2) << bad.err;
        EXPECT_NE(bad.err.find("Usage: tessark-query"), std::string::npos);
    }
    server.send_signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(10s), 0);
}

// --- map previews ---------------------------------------------------------

namespace {

// Pixels lie row by row without padding, three bytes each. In a picture 20 wide, at(9, 2) starts
// at byte (2 * 20 + 9) * 3 = 147. The coordinates are not checked, so callers first assert the
// size of the picture.
struct Png {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb;
    PreviewRgb at(uint32_t x, uint32_t y) const {
        const size_t i = (size_t(y) * width + x) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
};

std::optional<Png> read_png(const std::string& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
    // Set between the two calls: libpng converts to this format whatever the file holds, and
    // PNG_IMAGE_SIZE depends on it. A picture of 20 x 14 needs 840 bytes.
    image.format = PNG_FORMAT_RGB;
    Png png;
    png.width = image.width;
    png.height = image.height;
    png.rgb.resize(PNG_IMAGE_SIZE(image));
    // The row stride of 0 means tightly packed rows, which is the layout that Png::at counts on.
    if (!png_image_finish_read(&image, nullptr, png.rgb.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return png;
}

// Splits 0xRRGGBB into its bytes: 0xC62828 becomes 198, 40, 40.
PreviewRgb rgb(uint32_t color) { return {uint8_t(color >> 16), uint8_t(color >> 8), uint8_t(color)}; }

}  // namespace

TEST(MapPreview, HandMadeMapShowsItsColoursReliefAndBothSpawnBoxes) {
    // 20 x 14 x 8: ground at z = 6, a grey tower at (16, 3) rising to z = 3, a
    // pit at (16, 10) down to z = 7, a few coloured cells.
    Map m;
    m.size_x = 20, m.size_y = 14, m.size_z = 8;
    // Every cell starts out empty, and a smaller z is higher up. The ground then fills z = 6 and z
    // = 7, so a hole one block deep still has a floor.
    m.blocks.assign(size_t(m.size_x) * m.size_y * m.size_z, BLOCK_REMOVED);
    for (int x = 0; x < m.size_x; ++x)
        for (int y = 0; y < m.size_y; ++y)
            for (int z = 6; z < m.size_z; ++z) map_set_block(m, x, y, z, 0x2E7D32);
    // This cell and the next lie outside both boxes and away from the tower and the pit, so
    // neither an outline nor shading may alter their colours.
    map_set_block(m, 9, 2, 6, 0xC62828);
    map_set_block(m, 3, 12, 6, 0x1565C0);
    for (int z = 3; z < 6; ++z) map_set_block(m, 16, 3, z, 0x808080);
    map_remove_block(m, 16, 10, 6);
    // The floor of the pit gets the same grey as the tower, so both can be held against one flat
    // colour: the tower must come out lighter, the pit darker.
    map_set_block(m, 16, 10, 7, 0x808080);
    std::vector<uint8_t> vxl = map_write_vxl(m);

    ServerProcess tool(std::nullopt, TESSARK_MAPGEN_BIN);
    tool.write_file("tiny.vxl", std::string(vxl.begin(), vxl.end()));
    // Team 2's corners are given the other way round.
    tool.write_file("tiny.json", R"({"map_size": [20, 14, 8], "team1_start": [1, 1], "team1_end": [6, 6],
                                     "team2_start": [18, 12], "team2_end": [12, 7], "author": "tests"})");
    ToolRun run = run_tool(tool, {"--render", "tiny", "--preview", "tiny.png"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    // A leftover under this name would mean that the picture was not moved to its final place.
    EXPECT_FALSE(tool.read_file("tiny.png.tmp").has_value());

    std::optional<Png> png = read_png(tool.dir() + "/tiny.png");
    ASSERT_TRUE(png.has_value());
    ASSERT_EQ(png->width, 20u);
    ASSERT_EQ(png->height, 14u);

    // Flat ground keeps the exact colour of its top block.
    EXPECT_EQ(png->at(9, 2), rgb(0xC62828));
    EXPECT_EQ(png->at(3, 12), rgb(0x1565C0));
    EXPECT_EQ(png->at(10, 0), rgb(0x2E7D32));
    EXPECT_EQ(png->at(8, 9), rgb(0x2E7D32));
    // The tower is lit, the ground behind it in its shade, the pit dark.
    auto brighter = [](PreviewRgb a, PreviewRgb b) { return a[0] > b[0] && a[1] > b[1] && a[2] > b[2]; };
    EXPECT_TRUE(brighter(png->at(16, 3), rgb(0x808080)));
    // (17, 4) lies one step beyond the tower on both axes, the side away from the light.
    EXPECT_TRUE(brighter(rgb(0x2E7D32), png->at(17, 4)));
    EXPECT_TRUE(brighter(rgb(0x808080), png->at(16, 10)));

    // Team 1's box from (1, 1) to (6, 6): outlined, its inside and outside untouched.
    for (auto [x, y] : {std::pair{1, 1}, {6, 6}, {1, 6}, {6, 1}, {2, 4}, {4, 5}})
        EXPECT_EQ(png->at(x, y), PREVIEW_BOX_COLOR[0]) << x << "," << y;
    // The outline is two pixels wide. Between 1 and 6 it covers 1, 2, 5 and 6, which is why (2, 4)
    // and (4, 5) are coloured above, while 3 and 4 are left as the inside.
    EXPECT_EQ(png->at(3, 3), rgb(0x2E7D32));
    EXPECT_EQ(png->at(0, 0), rgb(0x2E7D32));
    EXPECT_EQ(png->at(7, 7), rgb(0x2E7D32));
    // Team 2's box from (12, 7) to (18, 12).
    for (auto [x, y] : {std::pair{12, 7}, {18, 12}, {18, 7}, {12, 12}, {15, 8}})
        EXPECT_EQ(png->at(x, y), PREVIEW_BOX_COLOR[1]) << x << "," << y;
    // From 7 to 12 the outline takes rows 7, 8, 11 and 12, so (15, 8) is still on it and (15, 9)
    // is the first row inside.
    EXPECT_EQ(png->at(15, 9), rgb(0x2E7D32));
    EXPECT_EQ(png->at(19, 13), rgb(0x2E7D32));
}

TEST(MapPreview, GeneratedWorldAndMissingMap) {
    ServerProcess tool(std::nullopt, TESSARK_MAPGEN_BIN);
    // The picture shows the world from above: the first two sizes become its width and height, the
    // third is the depth in z and does not appear in it.
    ToolRun run = run_tool(tool, {"--size", "96", "80", "32", "--output", "gen", "--preview", "gen.png"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::optional<Png> png = read_png(tool.dir() + "/gen.png");
    ASSERT_TRUE(png.has_value());
    EXPECT_EQ(png->width, 96u);
    EXPECT_EQ(png->height, 80u);
    // The generated map drawn again from its files gives the same picture.
    ServerProcess again(std::nullopt, TESSARK_MAPGEN_BIN);
    // A second folder receives only the two map files, so the new picture cannot draw on anything
    // else the first run left behind.
    again.write_file("gen.vxl", *tool.read_file("gen.vxl"));
    again.write_file("gen.json", *tool.read_file("gen.json"));
    ToolRun rerun = run_tool(again, {"--render", "gen", "--preview", "gen.png"});
    ASSERT_EQ(rerun.status, 0) << rerun.err;
    std::optional<Png> redrawn = read_png(again.dir() + "/gen.png");
    ASSERT_TRUE(redrawn.has_value());
    // Every byte must match, so the picture may depend on nothing but what the map files store.
    EXPECT_EQ(redrawn->rgb, png->rgb);

    ServerProcess missing(std::nullopt, TESSARK_MAPGEN_BIN);
    ToolRun none = run_tool(missing, {"--render", "nothing", "--preview", "out.png"});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("cannot open nothing.vxl"), std::string::npos) << none.err;
    // A failed run must not leave an empty or half-written picture behind.
    EXPECT_FALSE(missing.read_file("out.png").has_value());
}
