// The loop statistics: pass lengths per second for the last minute, their
// median, 99th percentile and longest, the bytes sent, and the log line the
// loop writes at the interval the settings give.
#include <gtest/gtest.h>

#include <string>

#include "core/loop_stats.h"
#include "fixture.h"
#include "run/loop.h"

namespace {

constexpr uint64_t S = 1'000'000'000ull;
constexpr uint64_t MS = 1'000'000ull;
constexpr uint64_t START_S = 1'700'000'000ull;
constexpr uint64_t START = START_S * S;

TEST(LoopStatsBuckets, EveryLengthLiesInItsBucketWithinOneSixteenth) {
    uint32_t last = 0;
    for (uint64_t ns : {uint64_t(0), uint64_t(1023), uint64_t(1024), uint64_t(1100), uint64_t(999'999),
                        uint64_t(1'000'000), uint64_t(1'234'567), uint64_t(70 * MS), uint64_t(5 * S)}) {
        const uint32_t b = LoopStats::bucket_of(ns);
        EXPECT_GE(b, last) << ns;  // buckets grow with the length
        last = b;
        EXPECT_LE(ns, LoopStats::bucket_top(b)) << ns;
        if (b > 0) {
            EXPECT_GT(ns, LoopStats::bucket_top(b - 1)) << ns;
            EXPECT_LE(double(LoopStats::bucket_top(b)), double(ns) * (1.0 + 1.0 / 16) + 1) << ns;
        }
    }
}

TEST(LoopStatsSummary, MedianP99AndLongestOfTheLastMinute) {
    LoopStats stats;
    // 1000 passes: 989 of 0.1 ms, 10 of 3 ms and one of 40 ms, spread over 10 s.
    for (int i = 0; i < 1000; ++i) {
        const uint64_t length = i == 500 ? 40 * MS : i % 100 == 7 ? 3 * MS : MS / 10;
        stats.record_pass(length, START + uint64_t(i) * 10 * MS, length / 2);
    }
    stats.record_sent(50'000, START + 2 * S);
    stats.record_sent(30'000, START + 9 * S);
    const LoopStats::Summary s = stats.summary(START_S + 10);
    EXPECT_EQ(s.seconds, 10u);
    EXPECT_EQ(s.passes, 1000u);
    EXPECT_EQ(s.longest_ns, 40 * MS);
    EXPECT_EQ(s.longest_cpu_ns, 20 * MS);
    EXPECT_GE(s.median_ns, MS / 10);
    EXPECT_LE(double(s.median_ns), MS / 10 * (1.0 + 1.0 / 16));
    EXPECT_GE(s.p99_ns, 3 * MS);  // the 990th pass is one of the 3 ms ones
    EXPECT_LE(double(s.p99_ns), 3 * MS * (1.0 + 1.0 / 16));
    EXPECT_EQ(s.sent_bytes, 80'000u);
    EXPECT_DOUBLE_EQ(s.sent_per_s(), 8'000.0);
}

TEST(LoopStatsSummary, WholeSecondsOnlyAndEachOnce) {
    LoopStats stats;
    // Two passes in each of seconds 0 to 4, with bytes.
    for (uint64_t t = 0; t < 10; ++t) {
        stats.record_pass(MS * (t + 1), START + t * S / 2);
        stats.record_sent(100, START + t * S / 2);
    }
    // Seconds 0 and 1, then 2 and 3: the second under way (4) is in neither.
    const LoopStats::Summary a = stats.summary(START_S + 2, 2), b = stats.summary(START_S + 4, 2);
    EXPECT_EQ(a.passes + b.passes, 8u);
    EXPECT_EQ(a.sent_bytes + b.sent_bytes, 800u);
    EXPECT_EQ(a.longest_ns, 4 * MS);
    EXPECT_EQ(b.longest_ns, 8 * MS);
}

TEST(LoopStatsSummary, SecondsOlderThanAMinuteDropOut) {
    LoopStats stats;
    stats.record_pass(50 * MS, START);
    stats.record_sent(1'000, START);
    for (uint64_t t = 1; t <= 60; ++t) stats.record_pass(MS, START + t * S);
    LoopStats::Summary s = stats.summary(START_S + 61);
    EXPECT_EQ(s.seconds, 60u);
    EXPECT_EQ(s.passes, 60u);  // the second of the 50 ms pass has gone
    EXPECT_EQ(s.longest_ns, MS);
    EXPECT_EQ(s.sent_bytes, 0u);

    // A quiet minute later nothing is left, and nothing divides by zero.
    // A shorter window: the last five seconds only.
    s = stats.summary(START_S + 61, 5);
    EXPECT_EQ(s.seconds, 5u);
    EXPECT_EQ(s.passes, 5u);

    s = stats.summary(START_S + 200);
    EXPECT_EQ(s.passes, 0u);
    EXPECT_EQ(s.median_ns, 0u);
    EXPECT_EQ(s.sent_per_s(), 0.0);
}

TEST(LoopStatsSummary, AClockSetBackStartsAfresh) {
    LoopStats stats;
    stats.record_pass(9 * MS, START + 30 * S);
    stats.record_pass(MS, START);  // the clock was set back half a minute
    const LoopStats::Summary s = stats.summary(START_S + 1);
    EXPECT_EQ(s.passes, 1u);
    EXPECT_EQ(s.longest_ns, MS);
}

// ---------------------------------------------------------------------------

class LoopStatsLine : public ::testing::Test {
  protected:
    TestServer ts;
    size_t lines_in(const std::string& log) {
        size_t n = 0;
        for (size_t at = log.find("INFO: Loop over the last "); at != std::string::npos;
             at = log.find("INFO: Loop over the last ", at + 1))
            ++n;
        return n;
    }
};

TEST_F(LoopStatsLine, OffByDefault) {
    for (int i = 0; i < 100; ++i) {
        loop_pass(ts.server);
        ts.clock->advance_ns(S);
    }
    EXPECT_EQ(lines_in(ts.take_log()), 0u);
    EXPECT_EQ(ts.server.loop_stats.summary(ts.clock->now_ns() / S).passes, 0u);
}

TEST_F(LoopStatsLine, OneLineEveryInterval) {
    ts.server.config.loop_stats_interval = 10;
    ts.take_log();
    // A pass every half second for 35 s: lines at 10, 20 and 30 s.
    for (int i = 0; i <= 70; ++i) {
        loop_pass(ts.server);
        ts.clock->advance_ns(S / 2);
    }
    const std::string log = ts.take_log();
    EXPECT_EQ(lines_in(log), 3u) << log;
    // Each line covers the ten whole seconds since the one before: 20
    // passes, none told twice or left out.
    EXPECT_EQ(log.find("INFO: Loop over the last 10 s: 20 passes, median "), log.find("INFO: Loop over")) << log;
    EXPECT_EQ(log.rfind("INFO: Loop over the last 10 s: 20 passes, median "), log.rfind("INFO: Loop over")) << log;
    EXPECT_NE(log.find(" ms); sending 0 bytes/s\e[0;37m\n"), std::string::npos) << log;
}

}  // namespace
