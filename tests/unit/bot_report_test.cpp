// The load tool's summary: percentiles, what counts towards each figure, and
// the table and JSON built from the same reports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report.h"

namespace {

// Nearest rank takes the sorted value at position ceil(p * n), counted from 1, and never
// interpolates. For 1 to 100 that is position 50 for p50 and 99 for p99; for two values it is
// ceil(1) = 1, the lower, and ceil(1.98) = 2, the upper.
TEST(BotReport, NearestRankPercentiles) {
    std::vector<double> hundred;
    // Pushed from 100 down to 1, so the figures come out right only if spread_of puts the values
    // in order itself.
    for (int i = 100; i >= 1; --i) hundred.push_back(i);
    Spread s = spread_of(hundred);
    EXPECT_EQ(s.count, 100u);
    EXPECT_EQ(s.min, 1);
    EXPECT_EQ(s.p50, 50);
    EXPECT_EQ(s.p99, 99);
    EXPECT_EQ(s.max, 100);

    Spread one = spread_of({7.5});
    EXPECT_EQ(one.p50, 7.5);
    EXPECT_EQ(one.p99, 7.5);

    // Two values: the median is the lower, p99 the upper.
    Spread two = spread_of({3, 1});
    EXPECT_EQ(two.p50, 1);
    EXPECT_EQ(two.p99, 3);
    EXPECT_EQ(spread_of({}).count, 0u);
}

TEST(BotReport, ReasonTexts) {
    EXPECT_EQ(reason_text(4u), "server full");
    EXPECT_EQ(reason_text(1u), "banned");
    EXPECT_EQ(reason_text(3u), "wrong protocol version");
    EXPECT_EQ(reason_text(10u), "kicked or client refused");
    // A code without a text of its own falls back to its number. Having no code at all is a
    // separate case from any number, zero included.
    EXPECT_EQ(reason_text(77u), "reason 77");
    EXPECT_EQ(reason_text(std::nullopt), "no answer");
}

class BotSummary : public ::testing::Test {
  protected:
    void SetUp() override {
        run.options.bots = 3;
        run.elapsed_seconds = 10;
        BotReport a;
        a.name = "bot00";
        a.join_ms = {100, 300};
        a.decode_ms = {40, 40};
        a.gap_ms = {16, 17, 50};
        a.world_updates = 4;
        a.corrections = 2;
        a.connected_seconds = 10;
        a.rx_bytes = 1000;
        a.tx_bytes = 50;
        a.sent[size_t(Sent::Build)] = 5;
        a.builds_relayed = 3;
        BotReport b;
        b.name = "joiner000";
        b.joiner = true;
        b.join_ms = {200};
        b.gap_ms = {16};
        b.world_updates = 2;
        b.connected_seconds = 2;
        b.rx_bytes = 4000;
        b.sent[size_t(Sent::Build)] = 1;
        b.disconnects.push_back(Ending{0u, reason_text(0u)});
        // Refused at once: in no figure but the refusals.
        BotReport c;
        c.name = "bot02";
        // A thousandth of a second with 100 wire bytes would read as 100,000 bytes a second, so
        // counting this bot would show at once in wire_sent, whose expected maximum is 0.
        c.connected_seconds = 0.001;
        c.wire_tx_bytes = 100;
        c.refusals.push_back(Ending{4u, reason_text(4u)});
        bots = {a, b, c};
        run.joiners = 1;
    }
    RunInfo run;
    std::vector<BotReport> bots;
};

TEST_F(BotSummary, JsonCarriesTheFiguresOfTheBotsThatPlayed) {
    nlohmann::ordered_json j = summary_json(run, bots);
    EXPECT_EQ(j["joined"], 2);
    EXPECT_EQ(j["join_ms"]["count"], 3);
    EXPECT_EQ(j["join_ms"]["min"], 100.0);
    // Join times are pooled over the bots, not averaged per bot: two from the first and one from
    // the joiner give 100, 200 and 300, so two bots that joined yield a count of 3.
    EXPECT_EQ(j["join_ms"]["median"], 200.0);
    EXPECT_EQ(j["join_ms"]["max"], 300.0);
    EXPECT_EQ(j["joiner_join_ms"]["count"], 1);
    EXPECT_EQ(j["world_update_gap_ms"]["count"], 4);
    EXPECT_EQ(j["world_update_gap_ms"]["max"], 50.0);
    EXPECT_EQ(j["world_updates"], 6);
    EXPECT_EQ(j["position_corrections"], 2);
    // 100 and 2000 bytes a second; the refused bot's moment is left out.
    EXPECT_EQ(j["bytes_per_second_per_bot"]["received"]["count"], 2);
    EXPECT_EQ(j["bytes_per_second_per_bot"]["received"]["min"], 100.0);
    // The joiner's 4000 bytes are divided by its own 2 seconds in the game, not by the run's 10,
    // which would give 400.
    EXPECT_EQ(j["bytes_per_second_per_bot"]["received"]["max"], 2000.0);
    EXPECT_EQ(j["bytes_per_second_per_bot"]["wire_sent"]["max"], 0.0);
    EXPECT_EQ(j["refusals"]["count"], 1);
    EXPECT_EQ(j["refusals"]["by_reason"]["server full"], 1);
    EXPECT_EQ(j["refusals"]["list"][0]["bot"], "bot02");
    EXPECT_EQ(j["refusals"]["list"][0]["code"], 4);
    EXPECT_EQ(j["disconnects"]["by_reason"]["closed"], 1);
    EXPECT_EQ(j["sent"]["build"], 6);
    EXPECT_EQ(j["relayed"]["build"], 3);
    ASSERT_EQ(j["per_bot"].size(), 3u);
    EXPECT_EQ(j["per_bot"][1]["joiner"], true);
    EXPECT_EQ(j["per_bot"][2]["joins"], 0);
}

TEST_F(BotSummary, EmptyFiguresAreNullNotZero) {
    // One report that never joined is still a bot, but it has no values to take a median from;
    // null keeps that apart from a measured 0 ms.
    std::vector<BotReport> nobody(1);
    nobody[0].name = "bot00";
    nlohmann::ordered_json j = summary_json(run, nobody);
    EXPECT_EQ(j["joined"], 0);
    EXPECT_EQ(j["join_ms"]["count"], 0);
    EXPECT_TRUE(j["join_ms"]["median"].is_null());
    EXPECT_TRUE(j["world_update_gap_ms"]["p99"].is_null());
}

TEST_F(BotSummary, TableShowsTheSameFigures) {
    char* text = nullptr;
    size_t length = 0;
    FILE* out = open_memstream(&text, &length);
    ASSERT_NE(out, nullptr);
    print_summary(out, run, bots);
    // The stream must be closed before text and length are read, since open_memstream brings them
    // up to date on a flush or close. The buffer then belongs to the caller, who frees it.
    std::fclose(out);
    const std::string table(text, length);
    std::free(text);
    EXPECT_NE(table.find("3 bots and 1 joiners"), std::string::npos) << table;
    EXPECT_NE(table.find("in the game              2 of 3 bots"), std::string::npos) << table;
    // The columns are count, minimum, median, p99 and maximum. With three values p99 is at
    // position ceil(2.97) = 3, so it equals the maximum.
    EXPECT_NE(table.find("join time (ms)                  3     100.0     200.0     300.0     300.0"),
              std::string::npos)
        << table;
    EXPECT_NE(table.find("worst bot, bot00"), std::string::npos) << table;
    EXPECT_NE(table.find("position corrections     2 (1 bots)"), std::string::npos) << table;
    EXPECT_NE(table.find("refusals                 1: server full 1"), std::string::npos) << table;
    EXPECT_NE(table.find("disconnects              1: closed 1"), std::string::npos) << table;
}

}  // namespace
