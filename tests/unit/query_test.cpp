// The query datagrams answered on the game port before the transport sees them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fixture.h"
#include "master/query.h"
#include "master/query_limit.h"

namespace {

enum class Expect { Hi, Lan, PassedOn };

class Query : public ::testing::Test {
  protected:
    void SetUp() override {
        ts.server.config.server_name = "Alpha";
        ts.server.match.map_name = "hallway";
        ts.server.match.game_mode_name = "ctf";
        ts.server.players_in_game = 3;
        ts.server.players_max = 32;
        query_set_server(&ts.server);
        host->receivedAddress.host = ENET_HOST_TO_NET_32(0x7F000001);
        host->receivedAddress.port = 40000;
    }
    void TearDown() override { query_set_server(nullptr); }

    int receive(const std::string& datagram, uint32_t from = 0x7F000001) {
        host->receivedAddress.host = ENET_HOST_TO_NET_32(from);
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
        ts.clock->advance_s(1.0);  // each in a second of its own, within the answer limit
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
    ts.server.match.map_name.clear();
    EXPECT_EQ(receive("HELLOLAN"), 1);
    EXPECT_TRUE(ts.capture->datagrams.empty());
    EXPECT_EQ(receive("HELLO"), 1);  // HELLO does not depend on the map
    EXPECT_EQ(ts.capture->datagrams.size(), 1u);
}

TEST_F(Query, NameWithBytesThatAreNotUtf8StillAnswers) {
    ts.server.config.server_name = "Caf\xe9";
    ASSERT_EQ(receive("HELLOLAN"), 1);
    ASSERT_EQ(ts.capture->datagrams.size(), 1u);
    const auto& bytes = ts.capture->datagrams[0].bytes;
    EXPECT_TRUE(nlohmann::ordered_json::accept(std::string(bytes.begin(), bytes.end())));
}

// The answers a forged sender can draw: a few per address and a bounded
// number in all each second, so the server is no useful amplifier; any other
// sender is still answered while one address floods.
TEST_F(Query, AnswersAreLimitedPerAddressAndInAllEachSecond) {
    for (uint32_t i = 0; i < 50; ++i) EXPECT_EQ(receive(i % 2 ? "HELLO" : "HELLOLAN", 0x0A000001), 1);
    EXPECT_EQ(ts.capture->datagrams.size(), QUERY_ANSWERS_PER_ADDRESS);
    // A server browser elsewhere refreshes meanwhile: HELLO, HELLOLAN and a resend.
    ts.capture->datagrams.clear();
    for (const char* q : {"HELLO", "HELLOLAN", "HELLOLAN"}) EXPECT_EQ(receive(q, 0x0A000002), 1);
    EXPECT_EQ(ts.capture->datagrams.size(), 3u);
    // Something that is no query still goes on to the transport.
    EXPECT_EQ(receive("\x01\x02", 0x0A000001), 0);

    // Many forged senders together get QUERY_ANSWERS_PER_SECOND answers in all.
    ts.clock->advance_s(1.0);
    ts.capture->datagrams.clear();
    for (uint32_t i = 0; i < 1000; ++i) receive("HELLOLAN", 0x0B000000 + i / 4);
    EXPECT_EQ(ts.capture->datagrams.size(), QUERY_ANSWERS_PER_SECOND);
    // One more second, and a browser refresh is answered again at once.
    ts.clock->advance_ns(QUERY_WINDOW_NS - 1);
    ts.capture->datagrams.clear();
    receive("HELLOLAN", 0x0A000003);
    EXPECT_TRUE(ts.capture->datagrams.empty());
    ts.clock->advance_ns(1);
    receive("HELLOLAN", 0x0A000003);
    EXPECT_EQ(ts.capture->datagrams.size(), 1u);
}

TEST(QueryLimiter, AClockSetBackStartsAFreshSecond) {
    QueryLimiter limiter;
    const uint64_t t = 5'000'000'000'000;
    for (uint32_t i = 0; i < QUERY_ANSWERS_PER_ADDRESS; ++i) EXPECT_TRUE(limiter.allow(1, t));
    EXPECT_FALSE(limiter.allow(1, t + QUERY_WINDOW_NS / 2));
    EXPECT_TRUE(limiter.allow(1, t - 1));  // set back: not held until the clock catches up
}

// Forged sources flood 1000 queries a second, from few or from many
// addresses, while 20 server browsers each refresh every 3 s: every refresh
// is answered once the flood has run a few seconds, and the flood draws no
// more answers than the bounds allow, however the sources share them, even
// when the flood pauses every other second. (From
// so many sources that each asks less often than a browser, the flood could
// no longer be told from browsers, and all would share the bound alike.)
TEST(QueryLimiter, BrowsersAreAnsweredWhileManySourcesFlood) {
    constexpr uint64_t MS = 1'000'000;
    constexpr uint64_t T = 7'000'000'000'000;
    constexpr int BROWSERS = 20;
    struct Case {
        uint32_t sources;
        bool pausing;  // the flood stops in every other second
    };
    for (const Case c : {Case{64, false}, Case{256, false}, Case{1024, false}, Case{256, true}}) {
        SCOPED_TRACE(testing::Message() << c.sources << (c.pausing ? " pausing" : ""));
        QueryLimiter limiter(0x5EED);
        // Every answer counted in the limiter's seconds: each starts with the
        // first query once the last has run out.
        uint64_t window = 0;
        uint32_t in_window = 0, over = 0;
        std::map<uint32_t, uint32_t> per_source;
        auto ask = [&](uint32_t address, uint64_t now) {
            if (window == 0 || now - window >= QUERY_WINDOW_NS) {
                window = now;
                in_window = 0;
                per_source.clear();
            }
            if (!limiter.allow(address, now)) return false;
            over += ++in_window > QUERY_ANSWERS_PER_SECOND;
            over += ++per_source[address] > QUERY_ANSWERS_PER_ADDRESS;
            return true;
        };
        uint32_t answered = 0, refreshes = 0, forged_answered = 0;
        // 60 s: a forged query every millisecond, a refresh every 150 ms from 3 s on.
        for (uint64_t ms = 0; ms < 60'000; ++ms) {
            const uint64_t now = T + ms * MS;
            if (!c.pausing || ms / 1000 % 2 == 0) forged_answered += ask(0x0B000000 + uint32_t(ms % c.sources), now);
            if (ms >= 3000 && ms % 150 == 0) {
                ++refreshes;
                answered += ask(0x0A000100 + uint32_t(ms / 150 % BROWSERS), now);
            }
        }
        EXPECT_EQ(over, 0u);
        EXPECT_EQ(answered, refreshes);
        // Answers go spare: the flood stops itself well below the bound.
        EXPECT_LT(forged_answered, 60 * QUERY_ANSWERS_PER_SECOND);
    }
}

// Below the bound no source waits for another, however often each asks:
// many browsers, or a few tools polling every second for minutes.
TEST(QueryLimiter, BelowTheBoundEverySourceIsAnswered) {
    constexpr uint64_t MS = 1'000'000;
    struct Case {
        uint32_t sources;
        uint64_t every_ms;  // each source asks this often
    };
    for (const Case c : {Case{150, 2100}, Case{60, 1000}, Case{8, 200}}) {
        SCOPED_TRACE(c.sources);
        QueryLimiter limiter(0x5EED);
        const uint64_t gap = c.every_ms / c.sources;
        uint32_t asked = 0, answered = 0;
        for (uint64_t ms = 0; ms < 300'000; ms += gap, ++asked)
            answered += limiter.allow(0x0C000000 + asked % c.sources, 9'000'000'000'000 + ms * MS);
        EXPECT_EQ(answered, asked);
    }
}

TEST(QueryLimiter, AWeightCountsRecentQueriesAndFades) {
    constexpr uint64_t S = 1'000'000'000;
    const uint64_t t = 11 * 1000 * S;
    QueryLimiter limiter(1);
    // A browser refreshing every half minute weighs next to nothing.
    for (int i = 0; i < 10; ++i) limiter.allow(7, t + uint64_t(i) * 30 * S);
    EXPECT_LT(limiter.weight(7, t + 300 * S), 0.1);
    // A source asking once a second weighs about ten, whatever it kept up for.
    for (int i = 0; i < 600; ++i) limiter.allow(8, t + uint64_t(i) * S);
    EXPECT_NEAR(limiter.weight(8, t + 600 * S), 9.5, 0.1);
    // Forty at once weigh forty, and fade by e every QUERY_WEIGHT_FADE_NS.
    for (int i = 0; i < 40; ++i) limiter.allow(9, t);
    EXPECT_DOUBLE_EQ(limiter.weight(9, t), 40);
    EXPECT_NEAR(limiter.weight(9, t + QUERY_WEIGHT_FADE_NS), 40 / std::exp(1.0), 1e-9);
    EXPECT_DOUBLE_EQ(limiter.weight(9, t - S), 40);  // a clock set back makes it no heavier
    EXPECT_DOUBLE_EQ(limiter.weight(10, t), 0);      // never seen

    // What a weight needs left of the second: one for none, all for the most.
    EXPECT_EQ(query_answers_needed(0), 1u);
    EXPECT_EQ(query_answers_needed(QUERY_WEIGHT_MAX), QUERY_ANSWERS_PER_SECOND);
    for (uint32_t w = 1; w <= QUERY_WEIGHT_MAX; ++w)
        EXPECT_LE(query_answers_needed(w - 1), query_answers_needed(w)) << w;
    EXPECT_LT(query_answers_needed(1), query_answers_needed(8));
}

TEST(QueryLimiter, AFullTableForgetsItsLightestSources) {
    constexpr uint64_t S = 1'000'000'000;
    const uint64_t t = 13 * 1000 * S;
    QueryLimiter limiter(3);
    for (int i = 0; i < 100; ++i) limiter.allow(0x0D000001, t + uint64_t(i) * S / 100);
    // Four times as many other sources as the table holds, each once.
    const uint32_t others = uint32_t(4 * QUERY_SOURCE_SETS * QUERY_SOURCE_WAYS);
    for (uint32_t i = 0; i < others; ++i) limiter.allow(0x0E000000 + i, t + S + i * 100);
    // The heavy source is remembered: forgetting it would let it start afresh.
    EXPECT_GE(limiter.weight(0x0D000001, t + 2 * S), 80);
}

}  // namespace
