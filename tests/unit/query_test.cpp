// The query datagrams answered on the game port before the transport sees them.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "fixture.h"
#include "master/query.h"

namespace {

enum class Expect { Hi, Lan, PassedOn };

class Query : public ::testing::Test {
  protected:
    void SetUp() override {
        ts.server.server_name = "Alpha";
        ts.server.map_name = "hallway";
        ts.server.match.game_mode_name = "ctf";
        ts.server.players_in_game = 3;
        ts.server.players_max = 32;
        query_set_server(&ts.server);
        host->receivedAddress.host = ENET_HOST_TO_NET_32(0x7F000001);
        host->receivedAddress.port = 40000;
    }
    void TearDown() override { query_set_server(nullptr); }

    int receive(const std::string& datagram) {
        bytes.assign(datagram.begin(), datagram.end());
        host->receivedData = bytes.empty() ? nullptr : bytes.data();
        host->receivedDataLength = bytes.size();
        return query_intercept(host.get(), nullptr);
    }

    TestServer ts;
    std::unique_ptr<ENetHost> host = std::make_unique<ENetHost>();
    std::vector<uint8_t> bytes;
};

TEST_F(Query, MatchesByTheLeadingBytesOfEachPattern) {
    using namespace std::string_literals;
    const std::pair<std::string, Expect> cases[] = {
        {""s, Expect::Hi},  // zero bytes compared: equal
        {"H"s, Expect::Hi},
        {"HELL"s, Expect::Hi},
        {"HELLO"s, Expect::Hi},  // matches both; HELLO is tested first
        {"HELLO\0"s, Expect::Hi},
        {"HELLO\0trailing"s, Expect::Hi},
        {"HELLOL"s, Expect::Lan},
        {"HELLOLAN"s, Expect::Lan},
        {"HELLOLAN\0"s, Expect::Lan},
        {"HELLOLAN\0more"s, Expect::Lan},
        {"HELLOX"s, Expect::PassedOn},
        {"HELLOLANX"s, Expect::PassedOn},
        {"HI"s, Expect::PassedOn},
        {"\x01\x02\x03\x04"s, Expect::PassedOn},
    };
    for (const auto& [datagram, expect] : cases) {
        SCOPED_TRACE(testing::PrintToString(datagram));
        ts.capture->datagrams.clear();
        int consumed = receive(datagram);
        EXPECT_EQ(consumed, expect == Expect::PassedOn ? 0 : 1);
        if (expect == Expect::PassedOn) {
            EXPECT_TRUE(ts.capture->datagrams.empty());
            continue;
        }
        ASSERT_EQ(ts.capture->datagrams.size(), 1u);
        const RawDatagram& answer = ts.capture->datagrams[0];
        EXPECT_EQ(answer.to.host, host->receivedAddress.host);
        EXPECT_EQ(answer.to.port, 40000);
        std::string text(answer.bytes.begin(), answer.bytes.end());
        if (expect == Expect::Hi) {
            EXPECT_EQ(text, "HI");
        } else {
            EXPECT_EQ(text.front(), '{');
        }
    }
}

TEST_F(Query, LanAnswerCarriesTheServerDetailsInOrder) {
    ASSERT_EQ(receive("HELLOLAN"), 1);
    ASSERT_EQ(ts.capture->datagrams.size(), 1u);
    const auto& bytes = ts.capture->datagrams[0].bytes;
    std::string text(bytes.begin(), bytes.end());
    EXPECT_NE(text.back(), '\0');
    auto answer = nlohmann::ordered_json::parse(text);
    auto expected = nlohmann::ordered_json::parse(
        R"({"name": "Alpha", "players_current": 3, "players_max": 32, "map": "hallway",
            "game_mode": "ctf", "game_version": "0.75"})");
    EXPECT_EQ(answer, expected);
    std::vector<std::string> keys;
    for (auto& [k, v] : answer.items()) keys.push_back(k);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"name", "players_current", "players_max", "map", "game_mode", "game_version"}));
}

TEST_F(Query, LanQueryWithoutAMapIsSwallowed) {
    ts.server.map_name.clear();
    EXPECT_EQ(receive("HELLOLAN"), 1);
    EXPECT_TRUE(ts.capture->datagrams.empty());
    EXPECT_EQ(receive("HELLO"), 1);  // HELLO does not depend on the map
    EXPECT_EQ(ts.capture->datagrams.size(), 1u);
}

TEST_F(Query, NameWithBytesThatAreNotUtf8StillAnswers) {
    ts.server.server_name = "Caf\xe9";
    ASSERT_EQ(receive("HELLOLAN"), 1);
    ASSERT_EQ(ts.capture->datagrams.size(), 1u);
    const auto& bytes = ts.capture->datagrams[0].bytes;
    EXPECT_TRUE(nlohmann::ordered_json::accept(std::string(bytes.begin(), bytes.end())));
}

}  // namespace
