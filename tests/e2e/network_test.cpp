// The running server's network face: connection checks, ban list, player
// limit and ids, dispatch warnings, and the query datagrams, floods of them too.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "forged.h"
#include "log_lines.h"
#include "master/query_limit.h"
#include "server_process.h"
#include "test_client.h"

using namespace std::chrono_literals;

namespace {

const std::string STARTED = piped("\e[0;32mSTATUS: Server started\e[0;37m\n");

std::string connected_line(const std::string& address, int id) {
    return "Player Limbo (" + address + ", #" + std::to_string(id) + ") connected";
}

// Waits until text has appeared n times in the server's output.
bool wait_count(ServerProcess& server, const std::string& text, size_t n, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (server.count_output(text) < n) {
        // The count comes before the clock, so text that is already there succeeds even with a
        // timeout of zero.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class Network : public ::testing::Test {
  protected:
    // Starts a server on a flat world, with the given ban list if any.
    void start(const std::string& bans = "") {
        server.write_flat_map();
        // Must be in place before the server starts. With an empty argument no file is written,
        // which the first test needs when it checks that none exists.
        if (!bans.empty()) server.write_file("Bans.json", bans);
        ASSERT_TRUE(server.start());
        ASSERT_TRUE(server.wait_for_output(STARTED, 20s)) << server.output() << server.errors();
    }
    void TearDown() override {
        if (server.running()) {
            // Exit code 0 and the exit line together show that the server ended by its normal
            // route.
            EXPECT_EQ(server.stop(), 0) << server.errors();
            EXPECT_NE(server.output().find("STATUS: Exiting"), std::string::npos);
        }
    }

    ServerProcess server;
};

TEST_F(Network, WrongProtocolIsRefusedWithReason3AndNoLogLine) {
    start();
    TestClient client;
    // The second argument replaces the client's usual protocol number. The return value is not
    // checked, as the refusal is what the test waits for.
    client.connect(server.port(), 2);
    EXPECT_EQ(client.wait_disconnect(3s), std::optional<uint32_t>(3));
    // An absent line cannot be waited for, so a late one gets a moment to appear. The search text
    // also matches "disconnected", so neither kind of line may be there.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server.count_output("connected"), 0u) << server.output();
    EXPECT_EQ(server.read_file("Bans.json"), std::nullopt);  // turned away before the ban list
}

TEST_F(Network, ThirtyThirdClientIsRefusedAndFreedIdsAreReused) {
    start();
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < 32; ++i) {
        clients.push_back(std::make_unique<TestClient>());
        ASSERT_TRUE(clients.back()->connect(server.port())) << i;
        // One at a time, so client i is player i.
        ASSERT_TRUE(server.wait_for_output(connected_line("127.0.0.1", i), 5s)) << i;
    }

    TestClient late;
    late.connect(server.port());
    // All 32 ids are taken, so this refusal is for lack of room and carries reason 4, unlike the 3
    // for a wrong protocol.
    EXPECT_EQ(late.wait_disconnect(3s), std::optional<uint32_t>(4));
    EXPECT_TRUE(server.wait_for_output("WARNING: Server full. Kicking player", 2s));

    // Ids 5 and 9 leave; newcomers take 5, then 9, then nothing is free.
    for (int id : {9, 5}) clients[size_t(id)]->disconnect();
    // 9 was disconnected before 5, so a newcomer that gets 5 shows that the lowest free id is
    // chosen, not the one freed first. Both departures must be logged before anyone connects, or
    // an id might still be taken.
    ASSERT_TRUE(server.wait_for_output("(127.0.0.1, #5) disconnected", 3s));
    ASSERT_TRUE(server.wait_for_output("(127.0.0.1, #9) disconnected", 3s));
    TestClient again_5, again_9;
    ASSERT_TRUE(again_5.connect(server.port()));
    // The line for id 5 was already logged once while the server filled up, so only a second
    // occurrence proves the reuse.
    EXPECT_TRUE(wait_count(server, connected_line("127.0.0.1", 5), 2, 3s));
    ASSERT_TRUE(again_9.connect(server.port()));
    EXPECT_TRUE(wait_count(server, connected_line("127.0.0.1", 9), 2, 3s));

    TestClient late_again;
    late_again.connect(server.port());
    EXPECT_EQ(late_again.wait_disconnect(3s), std::optional<uint32_t>(4));
}

TEST_F(Network, BannedAddressesAreRefusedWithReason1) {
    start(R"({"Bans": [
        {"Name": "Exact", "IP": "127.0.0.2", "Time": 0, "Reason": "one"},
        {"Name": "Block", "IP": "127.0.1.1/24", "Time": 0, "Reason": "two"},
        {"Name": "Range", "start_of_range": "127.0.2.1", "end_of_range": "127.0.2.9", "Time": 0, "Reason": "three"}
    ]})");
    struct Case {
        const char* address;
        const char* warning;
    };
    for (Case c : {Case{"127.0.0.2", "Banned user Exact tried to join with IP: 127.0.0.2 Banned for: one"},
                   Case{"127.0.1.77", "Banned user Block tried to join with IP: 127.0.1.77 Banned for: two"},
                   Case{"127.0.2.5", "Banned user Range tried to join with IP: 127.0.2.5 Banned for: three"}}) {
        SCOPED_TRACE(c.address);
        TestClient client(c.address);
        ASSERT_TRUE(client.valid());
        client.connect(server.port());
        EXPECT_EQ(client.wait_disconnect(3s), std::optional<uint32_t>(1));
        EXPECT_TRUE(server.wait_for_output(piped(std::string("\e[0;33mWARNING: ") + c.warning), 2s)) << server.output();
    }

    // Neighbours of the banned addresses get in.
    for (const char* address : {"127.0.0.3", "127.0.2.10"}) {
        TestClient client(address);
        ASSERT_TRUE(client.connect(server.port())) << address;
        EXPECT_TRUE(server.wait_for_output(connected_line(address, 0), 3s)) << address;
        client.disconnect();
        ASSERT_TRUE(server.wait_for_output(std::string(address) + ", #0) disconnected", 3s));
    }
    EXPECT_EQ(server.count_output(") connected"), 2u);  // the refused peers never became players
}

TEST_F(Network, ExpiredBanIsRemovedAndTheClientAdmitted) {
    start(R"({"Bans": [
        {"Name": "Old", "IP": "127.0.0.1", "Time": 1.0, "Reason": "long ago"},
        {"Name": "Other", "IP": "10.9.8.7", "Time": 0}
    ]})");
    TestClient client;
    ASSERT_TRUE(client.connect(server.port()));
    EXPECT_TRUE(server.wait_for_output(connected_line("127.0.0.1", 0), 3s));
    // The list is written off the loop, so the file may change a little later.
    auto deadline = std::chrono::steady_clock::now() + 3s;
    std::optional<std::string> text;
    nlohmann::ordered_json bans;
    for (;;) {
        text = server.read_file("Bans.json");
        ASSERT_TRUE(text.has_value());
        bans = nlohmann::ordered_json::parse(*text)["Bans"];
        if (bans.size() == 1 || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(bans.size(), 1u) << *text;
    EXPECT_EQ(bans[0]["Name"], "Other");
    EXPECT_EQ(server.count_output("Banned user"), 0u);
}

TEST_F(Network, UnknownPacketIdIsWarnedAbout) {
    start();
    TestClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(client.send_bytes({2, 0, 0, 0}));
    EXPECT_TRUE(server.wait_for_output(piped("\e[0;33mWARNING: Unknown packet with ID 2 received\e[0;37m\n"), 3s))
        << server.output();
}

TEST_F(Network, JoinedClientsGetTheMapWorldUpdatesAndLeaveNotices) {
    start();
    TestClient first, second;
    TestClient::JoinOptions options;
    options.map_x = options.map_y = options.map_z = 64;  // the harness's flat world
    ASSERT_TRUE(first.connect(server.port()));
    options.name = "First";
    auto joined = first.complete_join(options);
    ASSERT_TRUE(joined.ok) << joined.error;
    EXPECT_EQ(joined.player_id, 0);
    EXPECT_TRUE(joined.version_requested);
    ASSERT_TRUE(joined.map.has_value());
    // The flat world's ground is at 60, so this shows that the downloaded map was decoded and not
    // merely received.
    EXPECT_EQ(map_top_z(*joined.map, 10, 10), 60);

    ASSERT_TRUE(second.connect(server.port()));
    options.name = "Second";
    options.team = 1;
    ASSERT_TRUE(second.complete_join(options).ok);

    // World updates are the one unreliable packet; the rest come reliable on channel 0.
    auto update = first.wait_for(pkt::ID_WORLD_UPDATE, 3s);
    ASSERT_TRUE(update.has_value());
    EXPECT_FALSE(update->reliable);
    EXPECT_EQ(update->channel, 0);
    // One id byte and 768 more, 24 for each of the 32 player slots: the size is the same however
    // few players are in.
    EXPECT_EQ(update->bytes.size(), 769u);
    auto created = first.wait_for(pkt::ID_CREATE_PLAYER, 3s);
    ASSERT_TRUE(created.has_value());
    EXPECT_TRUE(created->reliable);

    first.disconnect();
    auto left = second.wait_for(pkt::ID_PLAYER_LEFT, 3s);
    ASSERT_TRUE(left.has_value());
    // The id byte and then the number of the player who left, which is 0 for the first client.
    EXPECT_EQ(left->bytes, (std::vector<uint8_t>{pkt::ID_PLAYER_LEFT, 0}));
    EXPECT_TRUE(server.wait_for_output("Player First (127.0.0.1, #0) disconnected", 3s));
}

TEST_F(Network, QueryDatagramsAreAnswered) {
    start();
    EXPECT_EQ(udp_query(server.port(), "HELLO"), std::optional<std::string>("HI"));
    // The explicit length of 6 keeps the zero byte, which a string built from the literal alone
    // would lose. Both forms must get the same answer.
    EXPECT_EQ(udp_query(server.port(), std::string("HELLO\0", 6)), std::optional<std::string>("HI"));

    auto lan = udp_query(server.port(), "HELLOLAN");
    ASSERT_TRUE(lan.has_value());
    auto answer = nlohmann::ordered_json::parse(*lan);
    std::vector<std::string> keys;
    for (auto& [key, value] : answer.items()) keys.push_back(key);
    // The ordered parser keeps the keys as they were sent, so this checks their order as well as
    // their names.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"name", "players_current", "players_max", "map", "game_mode", "game_version"}));
    EXPECT_EQ(answer["map"], "default");
    EXPECT_EQ(answer["players_max"], 32);
    EXPECT_EQ(answer["players_current"], 0);
    EXPECT_EQ(answer["game_mode"], "ctf");
    EXPECT_EQ(answer["game_version"], "0.75");

    // Silence is the expected result, so the wait is kept short.
    EXPECT_EQ(udp_query(server.port(), "HELLOX", 300ms), std::nullopt);  // left to the transport, which drops it
    // The game port still serves games afterwards.
    TestClient client;
    EXPECT_TRUE(client.connect(server.port()));
}

// 1000 forged queries a second from 256 loopback addresses: a browser's
// refreshes are answered meanwhile, and the flood draws no more than the
// second's budget. With the budget handed out first come, first served, the
// flood took it all and a refresh was answered about one time in ten.
TEST_F(Network, ABrowserIsAnsweredWhileManySourcesFloodQueries) {
    start();
    ForgedSources sources((127u << 24) | (17u << 16) | 1, 256);  // 127.17.0.1 on
    ASSERT_TRUE(sources.ok());
    const std::vector<uint8_t> query{'H', 'E', 'L', 'L', 'O', 'L', 'A', 'N'};
    ForgedFlood flood(
        sources, server.port(), 1000, 30, [&](uint64_t) { return query; }, true);
    // Two seconds of flood first, so that every source has asked many times.
    std::this_thread::sleep_for(2s);
    const auto started = std::chrono::steady_clock::now();
    for (int refresh = 0; refresh < 4; ++refresh) {
        SCOPED_TRACE(refresh);
        const auto answer = udp_query(server.port(), "HELLOLAN", 1000ms);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->front(), '{');
        std::this_thread::sleep_for(1s);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() + 2;
    flood.stop();
    EXPECT_GT(flood.sent(), 3000u);
    EXPECT_LE(double(flood.answers()), (seconds + 1) * QUERY_ANSWERS_PER_SECOND);
}

}  // namespace
