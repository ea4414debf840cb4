// Per-client rate limits: a token bucket per packet id, so that one client
// cannot make the server relay its packets faster than any game needs.
#pragma once

#include <cstddef>
#include <cstdint>

// Every packet id a client may send lies below this (VersionResponse is 34).
constexpr size_t RATED_PACKET_IDS = 35;

// How fast one kind of packet may come: `burst` at once from a full bucket,
// then `per_second` on average. A burst of 0 means no limit.
struct RateRule {
    uint16_t burst = 0;
    uint16_t per_second = 0;

    bool limited() const { return burst != 0 && per_second != 0; }
    uint64_t interval_ns() const { return 1'000'000'000ull / per_second; }
};

// One bucket, kept as the time at which it is full again: each packet taken
// moves that time one interval on, and a packet is refused while the bucket
// would be full only more than burst - 1 intervals from now. One number,
// exact in integers, and a clock that jumps forward simply refills.
struct RateLimit {
    uint64_t full_at_ns = 0;

    // True when the packet may pass (and takes its token); false to drop it.
    bool take(const RateRule& rule, uint64_t now_ns) {
        if (!rule.limited()) return true;
        const uint64_t interval = rule.interval_ns();
        const uint64_t tolerance = uint64_t(rule.burst - 1) * interval;
        // Later than any packet could have pushed it: the wall clock was set
        // back. Start afresh rather than refuse for as long as it was set back.
        if (full_at_ns > now_ns && full_at_ns - now_ns > tolerance + interval) full_at_ns = now_ns;
        if (full_at_ns < now_ns) full_at_ns = now_ns;
        if (full_at_ns - now_ns > tolerance) return false;
        full_at_ns += interval;
        return true;
    }

    // Leaves the bucket holding only `tokens` (at most its burst) from now on.
    void hold_only(const RateRule& rule, uint64_t now_ns, uint32_t tokens) {
        if (!rule.limited()) return;
        const uint32_t missing = tokens < rule.burst ? rule.burst - tokens : 0;
        full_at_ns = now_ns + uint64_t(missing) * rule.interval_ns();
    }
};
