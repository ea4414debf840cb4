// The master-server client against a fake list server on loopback: the
// registration bytes, the count reports from the loop and the connection
// layer, /master, and a lost connection with its reconnect.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/command.h"
#include "fake_master.h"
#include "fixture.h"
#include "master/client.h"
#include "master/query.h"
#include "run/connection.h"
#include "run/loop.h"

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

namespace {

// The registration of a server named Alpha on port 32887 playing ctf on hallway.
const Bytes ALPHA_REGISTRATION = {32,  0x77, 0x80, 'A', 'l', 'p', 'h', 'a', 0, 'c', 't', 'f', 0, 'h',
                                  'a', 'l',  'l',  'w', 'a', 'y', 0,   0,   0, 0,   0,   0,   0};

void name_alpha(Server& server) {
    server.config.server_name = "Alpha";
    server.match.game_mode_name = "ctf";
    server.match.map_name = "hallway";
    server.config.port = 32887;
}

TEST(MasterMessages, RegistrationOfAlphaIsTwentySevenBytes) {
    TestServer t;
    name_alpha(t.server);
    EXPECT_EQ(layout_bytes(master_registration(t.server, 32887)), ALPHA_REGISTRATION);

    Stream s(ALPHA_REGISTRATION.data(), uint32_t(ALPHA_REGISTRATION.size()));
    auto back = read_packet<pkt::MasterRegistration>(s);
    EXPECT_EQ(back.slots, 32);
    EXPECT_EQ(back.port, 32887);
    EXPECT_EQ(back.server_name.value, "Alpha");
    EXPECT_EQ(back.game_mode.value, "ctf");
    EXPECT_EQ(back.map_name.value, "hallway");
    EXPECT_EQ(s.remaining(), 0u);
}

TEST(MasterMessages, TextsAreCutAtAZeroAndReadSafelyFromShortBytes) {
    pkt::MasterRegistration r;
    r.server_name.value = std::string("Al\0pha", 6);  // written up to its zero
    EXPECT_EQ(layout_bytes(r).size(), 12u + 2);

    // A message cut inside a text: the text ends with the bytes, the rest reads as empty.
    const Bytes cut = {32, 0x77, 0x80, 'A', 'l'};
    Stream s(cut.data(), uint32_t(cut.size()));
    auto back = read_packet<pkt::MasterRegistration>(s);
    EXPECT_EQ(back.server_name.value, "Al");
    EXPECT_EQ(back.game_mode.value, "");
    EXPECT_EQ(back.map_name.value, "");
    EXPECT_EQ(layout_bytes(pkt::MasterPlayerCount{7}), Bytes{7});
}

TEST(MasterMessages, ReconnectDelayIsThirtySecondsUnlessAWholeNumberIsGiven) {
    const std::pair<const char*, uint32_t> cases[] = {
        {nullptr, 30}, {"", 30},       {"4", 4},
        {"0", 0},      {"3600", 3600}, {"3601", 30},
        {"-1", 30},    {"2s", 30},     {"99999999999999999999", 30},
    };
    for (auto [text, seconds] : cases) {
        SCOPED_TRACE(text ? text : "(none)");
        EXPECT_EQ(master_reconnect_delay(text), seconds);
    }
}

// A server with registration on, pointed at a fake master on loopback. Both
// ends run in the test's thread: each wait of the master also services the
// server's end, as the keep-alive thread would.
class MasterLink : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(master.valid());
        name_alpha(t.server);
        t.server.master.enabled = 1;
        t.server.config.master_host_name = "127.0.0.1";
        t.server.config.master_port = master.port();
        t.server.master.address = master_resolve("127.0.0.1", master.port());
        ASSERT_TRUE(t.server.master.address);
        master.between = [this] {
            if (master_service(t.server) == MasterService::Lost) ++losses;
        };
        query_set_server(&t.server);
    }
    void TearDown() override { query_set_server(nullptr); }

    void register_with_master() {
        master_connect(t.server);
        auto registration = master.next_message(3s);
        ASSERT_TRUE(registration);
        ASSERT_EQ(*registration, ALPHA_REGISTRATION);
    }

    // What the server answers to HELLOLAN just now.
    int players_current() {
        ENetHost host{};
        Bytes query = {'H', 'E', 'L', 'L', 'O', 'L', 'A', 'N'};
        host.receivedData = query.data();
        host.receivedDataLength = query.size();
        t.capture->datagrams.clear();
        EXPECT_EQ(query_intercept(&host, nullptr), 1);
        if (t.capture->datagrams.size() != 1) return -1;
        const Bytes& answer = t.capture->datagrams[0].bytes;
        return nlohmann::json::parse(std::string(answer.begin(), answer.end()))["players_current"].get<int>();
    }

    CommandCall master_call(Player* caller) {
        CommandCall call;
        call.player = caller;
        call.from_console = caller == nullptr;
        call.mask = MASK_MODERATOR_UP;
        call.argc = 1;
        call.argv[0] = "/master";
        return call;
    }

    TestServer t;
    FakeMaster master;
    int losses = 0;
};

TEST_F(MasterLink, ConnectReturnsAtOnceAndRegistersWhenTheMasterAnswers) {
    master_connect(t.server);
    // Nothing has answered yet (the master is serviced only below), so a
    // connect that waited for the answer would have missed the registration.
    ASSERT_TRUE(t.server.master.host);
    ASSERT_NE(t.server.master.peer, nullptr);
    EXPECT_NE(t.take_log().find("\e[0;32mSTATUS: Connecting to master server\e[0;37m\n"), std::string::npos);

    auto registration = master.next_message(3s);
    ASSERT_TRUE(registration);
    EXPECT_EQ(*registration, ALPHA_REGISTRATION);
    EXPECT_EQ(master.connects, 1u);
    EXPECT_EQ(master.last_connect_data, 31u);
    EXPECT_EQ(master.last_channel_count, 2u);
    EXPECT_NE(t.take_log().find("\e[0;32mSTATUS: Connection success\e[0;37m\n"), std::string::npos);
    EXPECT_FALSE(master.next_message(100ms)) << "one registration per connection";
}

TEST_F(MasterLink, CountGoesOutWhenAPlayerIsFirstSeenReadyAndWhenOneLeaves) {
    register_with_master();
    t.add_player({.id = 0, .state = STATE_READY});
    t.add_player({.id = 1, .state = STATE_GAME_STATE_SENT});  // joining: not in the game
    Player& waiting = t.add_player({.id = 2, .state = STATE_WAITING_RESPAWN});
    waiting.death_time = t.clock->now_s();
    waiting.respawn_delay = 10;
    EXPECT_EQ(players_current(), 0);

    loop_pass(t.server);
    EXPECT_EQ(master.next_message(2s), Bytes{2});
    EXPECT_EQ(t.server.players_in_game, 2);
    EXPECT_EQ(players_current(), 2);
    EXPECT_EQ(t.player(0).reported_to_master, 1);

    loop_pass(t.server);  // already reported: nothing more
    EXPECT_FALSE(master.next_message(100ms));

    ASSERT_TRUE(handle_disconnect(t.server, t.peer(0)));
    EXPECT_EQ(master.next_message(2s), Bytes{1});
    EXPECT_EQ(players_current(), 1);

    // With registration off nothing is sent and HELLOLAN keeps the last report.
    t.server.master.enabled = 0;
    ASSERT_TRUE(handle_disconnect(t.server, t.peer(2)));
    loop_pass(t.server);
    EXPECT_FALSE(master.next_message(200ms));
    EXPECT_EQ(players_current(), 1);
}

TEST_F(MasterLink, MasterCommandTwiceDisablesAndEnablesWithReplies) {
    register_with_master();
    Player& moderator = t.add_player({.id = 3});
    moderator.permissions = 1u << ROLE_MODERATOR;

    CommandCall call = master_call(&moderator);
    cmd_master(t.server, call);
    EXPECT_EQ(t.server.master.enabled, 0);
    EXPECT_FALSE(t.server.master.host);
    EXPECT_EQ(t.server.master.peer, nullptr);
    auto replies = t.received<pkt::ChatMessage>(3);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].text.value, "Disabling master connection");
    // Dropped without a word: the master sees no disconnect.
    EXPECT_FALSE(master.wait_until([&] { return master.disconnects > 0; }, 200ms));

    t.clear_sent();
    cmd_master(t.server, call);
    EXPECT_EQ(t.server.master.enabled, 1);
    replies = t.received<pkt::ChatMessage>(3);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].text.value, "Enabling master connection");
    // A fresh connection registers anew.
    auto registration = master.next_message(3s);
    ASSERT_TRUE(registration);
    EXPECT_EQ(*registration, ALPHA_REGISTRATION);
    EXPECT_EQ(master.connects, 2u);

    // From the console the replies are log lines.
    t.take_log();
    CommandCall console = master_call(nullptr);
    cmd_master(t.server, console);
    EXPECT_NE(t.take_log().find("\e[0;36mINFO: Disabling master connection\e[0;37m\n"), std::string::npos);
}

TEST_F(MasterLink, LostConnectionIsReportedDroppedAndMadeAgainAfterTheWait) {
    register_with_master();
    t.take_log();
    master.drop_clients();
    ASSERT_TRUE(master.wait_until([&] { return losses > 0; }, 3s));
    EXPECT_NE(t.take_log().find("\e[0;33mWARNING: Connection to master server lost. Waiting 30 seconds to "
                                "reconnect...\e[0;37m\n"),
              std::string::npos);
    EXPECT_FALSE(t.server.master.host);
    EXPECT_EQ(t.server.master.peer, nullptr);

    // Meanwhile a count is not sent anywhere, nor counted.
    t.add_player({.id = 0});
    master_report_count(t.server);
    EXPECT_EQ(t.server.players_in_game, 0);

    StopSignal never_stopped;
    t.server.master.reconnect_delay_s = 0;
    ASSERT_TRUE(master_wait_and_reconnect(t.server, never_stopped));
    auto registration = master.next_message(3s);
    ASSERT_TRUE(registration);
    EXPECT_EQ(*registration, ALPHA_REGISTRATION);
    EXPECT_EQ(master.connects, 2u);
}

TEST_F(MasterLink, ReconnectKeepsAConnectionMadeMeanwhileAndRespectsRegistrationOff) {
    StopSignal never_stopped;
    t.server.master.reconnect_delay_s = 0;
    // /master switched it off during the wait: no connection.
    t.server.master.enabled = 0;
    ASSERT_TRUE(master_wait_and_reconnect(t.server, never_stopped));
    EXPECT_FALSE(t.server.master.host);
    // /master switched it on again with its own connection: that one stays.
    t.server.master.enabled = 1;
    master_connect(t.server);
    ENetHost* fresh = t.server.master.host.get();
    ASSERT_TRUE(master_wait_and_reconnect(t.server, never_stopped));
    EXPECT_EQ(t.server.master.host.get(), fresh);
}

TEST_F(MasterLink, ConnectWithoutAnAddressIsRetriedLikeALoss) {
    t.server.master.address.reset();  // the name did not resolve
    testing::internal::CaptureStderr();
    master_connect(t.server);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: failed to create client\n");
    EXPECT_TRUE(t.server.master.host);
    EXPECT_EQ(t.server.master.peer, nullptr);
    EXPECT_EQ(master_service(t.server), MasterService::Lost);
    EXPECT_FALSE(t.server.master.host);
    // With no host at all (switched off, or none could be made) there is nothing to service.
    EXPECT_EQ(master_service(t.server), MasterService::Kept);
}

TEST_F(MasterLink, StopEndsTheReconnectWaitAtOnce) {
    t.server.master.reconnect_delay_s = 30;
    StopSignal stop;
    bool reconnected = true;
    const auto start = std::chrono::steady_clock::now();
    std::thread waiter([&] { reconnected = master_wait_and_reconnect(t.server, stop); });
    stop.stop();
    waiter.join();
    EXPECT_FALSE(reconnected);
    EXPECT_FALSE(t.server.master.host);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
