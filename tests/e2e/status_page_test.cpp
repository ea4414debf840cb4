// The HTTP endpoint of the real program: the status page in a real headless
// browser with real clients, the metrics as the Prometheus checker reads
// them, and what the endpoint refuses (other paths and methods, very long
// requests, a thousand idle connections) while the game goes on.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_client.h"
#include "program_run.h"
#include "scratch_dir.h"
#include "server_process.h"
#include "test_client.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uint16_t SIZE = 64;

// A program on the PATH, or empty.
std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t at = 0;
    while (at <= dirs.size()) {
        const size_t end = std::min(dirs.find(':', at), dirs.size());
        const fs::path candidate = fs::path(dirs.substr(at, end - at)) / name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
        at = end + 1;
    }
    return "";
}

bool in_ci() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

// Skips the test when the tool is missing, unless in CI, where it must be there.
#define REQUIRE_PROGRAM(var, name)                                                   \
    const std::string var = find_program(name);                                      \
    if (var.empty()) {                                                               \
        if (in_ci()) FAIL() << name << " is missing (scripts/setup.sh installs it)"; \
        GTEST_SKIP() << name << " is not installed";                                 \
    }

class StatusPage : public ::testing::Test {
  protected:
    void start() {
        http_port = free_tcp_port();
        ASSERT_NE(http_port, 0);
        nlohmann::ordered_json config = ServerProcess::minimal_config();
        config["http"] = "127.0.0.1:" + std::to_string(http_port);
        config["server_name"] = "Field <test> & co";
        server = std::make_unique<ServerProcess>(config);
        server->write_flat_map(ServerProcess::FlatMap{.size_x = SIZE, .size_y = SIZE, .size_z = SIZE});
        ASSERT_TRUE(server->start());
        ASSERT_TRUE(server->wait_for_output("Server started", 20s)) << server->output() << server->errors();
        ASSERT_NE(server->output().find("HTTP endpoint at http://127.0.0.1:" + std::to_string(http_port) + "/"),
                  std::string::npos);
    }
    void TearDown() override {
        if (server && server->running()) {
            EXPECT_EQ(server->stop(), 0) << server->errors();
        }
    }
    // Joins and waits until the server has spawned the player.
    void join(TestClient& c, const std::string& name, uint8_t team) {
        ASSERT_TRUE(c.connect(server->port()));
        TestClient::JoinOptions o;
        o.name = name;
        o.team = team;
        o.map_x = o.map_y = o.map_z = SIZE;
        const auto r = c.complete_join(o);
        ASSERT_TRUE(r.ok) << r.error;
        ASSERT_TRUE(
            server->wait_for_output("Player " + name + " (#" + std::to_string(r.player_id) + ") spawning at", 5s));
    }
    // The status JSON once it names every one of the players (the snapshot
    // is published once a second), or the last one seen after 10 s.
    nlohmann::json status_with(const std::vector<std::string>& names, std::vector<TestClient*> clients = {}) {
        nlohmann::json doc;
        for (int attempt = 0; attempt < 100; ++attempt) {
            const HttpReply r = http_request(http_port, "GET", "/status.json");
            if (r.status == 200) {
                doc = nlohmann::json::parse(r.body, nullptr, false);
                const std::string text = r.body;
                bool all = true;
                for (const std::string& n : names) all = all && text.find("\"" + n + "\"") != std::string::npos;
                if (all) return doc;
            }
            for (TestClient* c : clients) c->service(100);
            if (clients.empty()) std::this_thread::sleep_for(100ms);
        }
        return doc;
    }
    // The page's document after its script ran, as headless Chromium shows it.
    std::string dump_dom(const std::string& browser) {
        ScratchDir profile;
        std::vector<std::string> argv{std::string(browser), "--headless", "--disable-gpu", "--disable-quic",
                                      "--no-first-run", "--disable-background-networking", "--disable-component-update",
                                      "--disable-sync", "--user-data-dir=" + profile.file("profile"),
                                      // Lets the page's refresh run (its timer and fetch) before the dump.
                                      "--virtual-time-budget=2500", "--dump-dom"};
        if (geteuid() == 0) argv.push_back("--no-sandbox");
        argv.push_back("http://127.0.0.1:" + std::to_string(http_port) + "/");
        const ProgramRun run = run_program(argv, 60s);
        EXPECT_EQ(run.status, 0) << run.err;
        return run.out;
    }

    std::unique_ptr<ServerProcess> server;
    uint16_t http_port = 0;
};

TEST_F(StatusPage, ABrowserShowsThePlayersAndTheScoreAndFollowsAJoin) {
    REQUIRE_PROGRAM(browser, "chromium");
    start();
    TestClient alice, bob;
    join(alice, "Alice", 0);
    join(bob, "Bob", 1);
    ASSERT_FALSE(status_with({"Alice", "Bob"}, {&alice, &bob}).is_null());

    const std::string page = dump_dom(browser);
    // The script ran: it counts its refreshes on the footer.
    EXPECT_NE(page.find("data-refreshed=\""), std::string::npos) << page;
    EXPECT_NE(page.find("<h1 id=\"server\">Field &lt;test&gt; &amp; co</h1>"), std::string::npos) << page;
    EXPECT_NE(page.find("<b id=\"score0\">0</b>"), std::string::npos);
    EXPECT_NE(page.find("<b id=\"score1\">0</b>"), std::string::npos);
    EXPECT_NE(page.find("<span id=\"limit\">10</span>"), std::string::npos);
    const size_t blue = page.find("id=\"players0\""), red = page.find("id=\"players1\"");
    ASSERT_NE(blue, std::string::npos);
    ASSERT_NE(red, std::string::npos);
    const size_t alice_row = page.find("<td>Alice</td>"), bob_row = page.find("<td>Bob</td>");
    ASSERT_NE(alice_row, std::string::npos) << page;
    ASSERT_NE(bob_row, std::string::npos) << page;
    EXPECT_TRUE(alice_row > blue && alice_row < red);
    EXPECT_GT(bob_row, red);
    EXPECT_EQ(page.find("Carol"), std::string::npos);

    TestClient carol;
    join(carol, "Carol", 0);
    ASSERT_FALSE(status_with({"Carol"}, {&alice, &bob, &carol}).is_null());
    const std::string after = dump_dom(browser);
    const size_t carol_row = after.find("<td>Carol</td>");
    ASSERT_NE(carol_row, std::string::npos) << after;
    EXPECT_LT(carol_row, after.find("id=\"players1\""));  // on the blue team's table
    EXPECT_NE(after.find("<td>Alice</td>"), std::string::npos);
}

TEST_F(StatusPage, MetricsPassThePrometheusChecker) {
    REQUIRE_PROGRAM(promtool, "promtool");
    start();
    TestClient alice;
    join(alice, "Alice", 0);
    ASSERT_FALSE(status_with({"Alice"}, {&alice}).is_null());
    const HttpReply r = http_request(http_port, "GET", "/metrics");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; version=0.0.4");
    EXPECT_NE(r.body.find("tessark_players{team=\"0\"} 1\n"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("tessark_connections_total 1\n"), std::string::npos);
    EXPECT_NE(r.body.find("tessark_map_transfers_total 1\n"), std::string::npos);
    EXPECT_EQ(r.body.find("process_resident_memory_bytes 0\n"), std::string::npos);

    ScratchDir dir;
    const std::string file = dir.file("metrics.txt");
    std::ofstream(file) << r.body;
    const ProgramRun check = run_program({"/bin/sh", "-c", "\"$0\" check metrics < \"$1\"", promtool, file}, 60s);
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_EQ(check.out + check.err, "");
}

TEST_F(StatusPage, AnswersGetAndHeadOnItsPathsAndRefusesTheRest) {
    start();
    // The first picture is drawn off the loop, a moment after the start.
    for (int attempt = 0; attempt < 100 && http_request(http_port, "GET", "/map.png").status != 200; ++attempt)
        std::this_thread::sleep_for(50ms);
    struct Case {
        const char* method;
        const char* path;
        int status;
        const char* type;
    };
    const Case cases[] = {
        {"GET", "/", 200, "text/html; charset=utf-8"},
        {"GET", "/status.json", 200, "application/json"},
        {"GET", "/metrics", 200, "text/plain; version=0.0.4"},
        {"GET", "/map.png", 200, "image/png"},
        {"GET", "/map.png?v=1-2", 200, "image/png"},
        {"HEAD", "/", 200, "text/html; charset=utf-8"},
        {"HEAD", "/metrics", 200, "text/plain; version=0.0.4"},
        {"GET", "/index.html", 404, nullptr},
        {"GET", "/status.json/", 404, nullptr},
        {"GET", "/metrics/x", 404, nullptr},
        {"GET", "/../etc/passwd", 404, nullptr},
        {"GET", "/Map.png", 404, nullptr},
        {"GET", "/map.png.bak", 404, nullptr},
        {"HEAD", "/nothing", 404, nullptr},
        {"POST", "/", 405, nullptr},
        {"PUT", "/status.json", 405, nullptr},
        {"DELETE", "/metrics", 405, nullptr},
        {"OPTIONS", "/", 405, nullptr},
        {"PATCH", "/", 405, nullptr},
        {"TRACE", "/", 405, nullptr},
        {"BREW", "/nothing", 405, nullptr},
    };
    for (const Case& c : cases) {
        const HttpReply r = http_request(http_port, c.method, c.path);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << "\n" << r.head;
        if (c.type) {
            EXPECT_EQ(r.header("Content-Type"), c.type) << c.method << " " << c.path;
        }
        if (c.status == 405) {
            EXPECT_EQ(r.header("Allow"), "GET, HEAD") << c.method;
        }
        if (std::string(c.method) == "HEAD") {
            EXPECT_EQ(r.body, "") << c.path;
        }
    }
    // HEAD tells the length that GET sends.
    const HttpReply get = http_request(http_port, "GET", "/map.png");
    const HttpReply head = http_request(http_port, "HEAD", "/map.png");
    EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size()));
    EXPECT_EQ(get.body.substr(1, 3), "PNG");

    // The picture carries a tag; asking again with it gets no picture while
    // the map is unchanged, and any other tag gets the picture.
    const std::optional<std::string> tag = get.header("ETag");
    ASSERT_TRUE(tag) << get.head;
    EXPECT_EQ(get.header("Cache-Control"), "no-cache");
    struct Conditional {
        std::string if_none_match;
        int status;
    };
    const Conditional conditionals[] = {
        {*tag, 304}, {"\"0-0\", " + *tag, 304}, {"W/" + *tag, 304},
        {"*", 304},  {"\"0-0\"", 200},          {tag->substr(0, tag->size() - 1), 200},
    };
    for (const Conditional& c : conditionals) {
        const HttpReply r =
            http_exchange(http_port, "GET /map.png HTTP/1.0\r\nIf-None-Match: " + c.if_none_match + "\r\n\r\n");
        // The map may change between the two requests; then the picture comes again with a new tag.
        if (r.header("ETag") != tag) continue;
        EXPECT_EQ(r.status, c.status) << c.if_none_match << "\n" << r.head;
        EXPECT_EQ(r.body.size(), c.status == 304 ? 0u : get.body.size()) << c.if_none_match;
    }

    // Very long requests are refused, whether the line or a header is long.
    const std::string long_path = "/" + std::string(100'000, 'a');
    const std::string long_header = "X-Filler: " + std::string(100'000, 'b') + "\r\n";
    for (const std::string& request :
         {"GET " + long_path + " HTTP/1.0\r\n\r\n", "GET / HTTP/1.0\r\n" + long_header + "\r\n"}) {
        const HttpReply r = http_exchange(http_port, request);
        EXPECT_TRUE(r.status == 414 || r.status == 431) << r.head;
    }
    // The endpoint is none the worse for it.
    EXPECT_EQ(http_request(http_port, "GET", "/status.json").status, 200);
}

// Connections from 127.0.0.2 that open and say nothing.
class IdleConnections {
  public:
    IdleConnections(uint16_t port, size_t count) {
        sockaddr_in from{}, to{};
        from.sin_family = to.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(0x7F000002);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        for (size_t i = 0; i < count; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0) break;
            fds_.push_back(fd);
            if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) break;
            if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 || errno == EINPROGRESS) opened++;
        }
    }
    ~IdleConnections() {
        for (int fd : fds_) close(fd);
    }
    size_t opened = 0;

  private:
    std::vector<int> fds_;
};

TEST_F(StatusPage, AThousandIdleConnectionsLeaveTheGameAndOtherAddressesServed) {
    start();
    TestClient player;
    join(player, "Player", 0);
    IdleConnections idle(http_port, 1000);
    ASSERT_EQ(idle.opened, 1000u);
    // The game goes on: world updates keep coming (about 60 a second).
    player.take_received();
    size_t updates = 0;
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (updates < 120 && std::chrono::steady_clock::now() < give_up) {
        player.service(50);
        for (const auto& r : player.take_received())
            if (!r.bytes.empty() && r.bytes[0] == pkt::ID_WORLD_UPDATE) updates++;
    }
    EXPECT_GE(updates, 120u);
    // Another address is still served, and so is the page's data.
    const HttpReply r = http_request(http_port, "GET", "/status.json");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("\"Player\""), std::string::npos);
    EXPECT_TRUE(server->running());
}

}  // namespace
