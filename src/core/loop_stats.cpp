/*
 * Keeps pass lengths and sent bytes in a ring of one-second slots, each with its own histogram.
 * Recording finds the slot of the current second and wipes it if it held another; a summary adds
 * up the slots inside its window and reads the percentiles from the merged histogram. Nothing here
 * locks, so callers must keep recording and summarising apart.
 */
#include "core/loop_stats.h"

#include <algorithm>
#include <bit>

#include "log/log.h"

namespace {

constexpr uint64_t NS_PER_S = 1'000'000'000ull;

}  // namespace

uint32_t LoopStats::bucket_of(uint64_t ns) {
    if (ns < (uint64_t(1) << FIRST_SHIFT)) return 0;
    const uint32_t top = uint32_t(std::bit_width(ns)) - 1;  // the highest set bit
    if (top >= LAST_SHIFT) return BUCKETS - 1;
    // The four bits below the highest set one pick the sub-bucket: 1650 ns has top 10, 1650 >> 6 =
    // 25, sub 9, so bucket 10, whose upper edge is 1663.
    const uint32_t sub = uint32_t(ns >> (top - 4)) & (SUB_BUCKETS - 1);
    return 1 + (top - FIRST_SHIFT) * SUB_BUCKETS + sub;
}

uint64_t LoopStats::bucket_top(uint32_t bucket) {
    if (bucket == 0) return (uint64_t(1) << FIRST_SHIFT) - 1;
    // The last bucket also takes every length from 2^40 ns up, so it has no finite edge.
    if (bucket >= BUCKETS - 1) return UINT64_MAX;
    const uint32_t top = FIRST_SHIFT + (bucket - 1) / SUB_BUCKETS;
    const uint64_t sub = (bucket - 1) % SUB_BUCKETS;
    return ((uint64_t(SUB_BUCKETS) + sub + 1) << (top - 4)) - 1;
}

LoopStats::Second& LoopStats::slot(uint64_t now_ns) {
    const uint64_t now_s = now_ns / NS_PER_S;
    if (first_second_ == UINT64_MAX || now_s < first_second_) first_second_ = now_s;
    // With 61 slots, second 125 lands in slot 3 and replaces second 64.
    Second& s = seconds_[now_s % seconds_.size()];
    if (s.second != now_s) {
        // A second that has left the window, or one from a clock set back.
        s = Second{};
        s.second = now_s;
    }
    return s;
}

void LoopStats::record_pass(uint64_t length_ns, uint64_t now_ns, uint64_t cpu_ns) {
    Second& s = slot(now_ns);
    s.passes++;
    s.counts[bucket_of(length_ns)]++;
    if (length_ns > s.longest_ns) s.longest_ns = length_ns;
    if (cpu_ns > s.longest_cpu_ns) s.longest_cpu_ns = cpu_ns;
}

void LoopStats::record_sent(uint64_t bytes, uint64_t now_ns) { slot(now_ns).sent_bytes += bytes; }

LoopStats::Summary LoopStats::summary(uint64_t until_s, uint32_t window_s) const {
    Summary out;
    window_s = std::clamp<uint32_t>(window_s, 1, WINDOW_S);
    // Returning here also keeps the unsigned subtraction below from wrapping.
    if (first_second_ == UINT64_MAX || until_s <= first_second_) return out;
    // Recording since second 100 gives 30 seconds at until_s 130, so the byte rate is not diluted
    // by time before the start.
    out.seconds = uint32_t(std::min<uint64_t>(until_s - first_second_, window_s));
    std::array<uint64_t, BUCKETS> counts{};
    for (const Second& s : seconds_) {
        if (!in_window(s, until_s, window_s)) continue;
        out.passes += s.passes;
        out.sent_bytes += s.sent_bytes;
        if (s.longest_ns > out.longest_ns) out.longest_ns = s.longest_ns;
        if (s.longest_cpu_ns > out.longest_cpu_ns) out.longest_cpu_ns = s.longest_cpu_ns;
        for (uint32_t b = 0; b < BUCKETS; ++b) counts[b] += s.counts[b];
    }
    if (out.passes == 0) return out;
    // The smallest bucket edge with at least the wanted share of passes at or below it.
    auto quantile = [&](uint64_t numerator, uint64_t denominator) {
        // Rounds up: of 10 passes, the median wants the 5th and p99 the 10th.
        const uint64_t wanted = (out.passes * numerator + denominator - 1) / denominator;
        uint64_t seen = 0;
        for (uint32_t b = 0; b < BUCKETS; ++b) {
            seen += counts[b];
            // The cap keeps a bucket's edge from exceeding the longest pass seen.
            if (seen >= wanted && seen > 0) return std::min(bucket_top(b), out.longest_ns);
        }
        return out.longest_ns;
    };
    out.median_ns = quantile(1, 2);
    out.p99_ns = quantile(99, 100);
    return out;
}

void log_loop_stats(const LoopStats::Summary& s) {
    log_info(
        "Loop over the last %u s: %llu passes, median %.3f ms, p99 %.3f ms, longest %.3f ms "
        "(most on the processor %.3f ms); sending %.0f bytes/s",
        s.seconds, static_cast<unsigned long long>(s.passes), double(s.median_ns) / 1e6, double(s.p99_ns) / 1e6,
        double(s.longest_ns) / 1e6, double(s.longest_cpu_ns) / 1e6, s.sent_per_s());
}
