// Where the loop's time goes: the length of every pass and the bytes the game
// host sent, kept per second for the last minute, so an operator can see the
// median, the 99th percentile and the longest pass while the server runs.
#pragma once

#include <array>
#include <cstdint>

class LoopStats {
  public:
    // Seconds of history a summary covers.
    static constexpr uint32_t WINDOW_S = 60;

    // One pass that held the loop for length_ns, of which cpu_ns on the
    // processor (the rest the thread waited to run), ending at now_ns (the
    // server clock).
    void record_pass(uint64_t length_ns, uint64_t now_ns, uint64_t cpu_ns = 0);
    // Bytes the host sent since the last call, counted at now_ns.
    void record_sent(uint64_t bytes, uint64_t now_ns);

    struct Summary {
        uint32_t seconds = 0;  // of the window while recording went on
        uint64_t passes = 0;
        uint64_t median_ns = 0, p99_ns = 0, longest_ns = 0;
        uint64_t longest_cpu_ns = 0;  // the most processor time one pass took
        uint64_t sent_bytes = 0;
        double sent_per_s() const { return seconds ? double(sent_bytes) / seconds : 0.0; }
    };
    // The window_s whole seconds (at most WINDOW_S) of the server clock
    // before second until_s, the one under way left out. The median and the 99th
    // percentile are the upper edges of histogram buckets, at most 1/16 above
    // the true value; the longest pass is exact.
    Summary summary(uint64_t until_s, uint32_t window_s = WINDOW_S) const;

    // The histogram bucket of a pass length, and the largest length it holds (exposed for tests).
    static uint32_t bucket_of(uint64_t ns);
    static uint64_t bucket_top(uint32_t bucket);

  private:
    // Lengths up to 1 us share bucket 0; above, 16 buckets per doubling up to 2^40 ns.
    static constexpr uint32_t SUB_BUCKETS = 16;
    static constexpr uint32_t FIRST_SHIFT = 10;  // 1024 ns
    static constexpr uint32_t LAST_SHIFT = 40;
    static constexpr uint32_t BUCKETS = 1 + (LAST_SHIFT - FIRST_SHIFT) * SUB_BUCKETS;

    struct Second {
        uint64_t second = UINT64_MAX;  // which second of the server clock, or none yet
        uint64_t passes = 0, longest_ns = 0, longest_cpu_ns = 0, sent_bytes = 0;
        std::array<uint32_t, BUCKETS> counts{};
    };
    Second& slot(uint64_t now_ns);
    static bool in_window(const Second& s, uint64_t until_s, uint32_t window_s) {
        return s.second != UINT64_MAX && s.second < until_s && until_s - s.second <= window_s;
    }

    // A whole window and the second under way.
    std::array<Second, WINDOW_S + 1> seconds_{};
    uint64_t first_second_ = UINT64_MAX;  // when recording began
};

// Logs the summary as one INFO line.
void log_loop_stats(const LoopStats::Summary& summary);
