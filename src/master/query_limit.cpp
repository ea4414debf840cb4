/*
 * Decides whether a query datagram gets an answer, from per-source weights and a budget for each
 * window. allow() opens a new window when due, finds or creates the source's table entry, fades
 * its weight and adds the query, then applies the per-address bound and the shared budget.
 * weight() reads the same table without changing it. Nothing here locks, so calls on one limiter
 * must not overlap.
 */
#include "master/query_limit.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace {

// Spreads the input over the whole word, since set_of keeps only the low 12 bits (the remainder by
// 4096).
uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

uint64_t random_key() {
    std::random_device device;
    return (uint64_t(device()) << 32) ^ device();
}

}  // namespace

uint32_t query_answers_needed(double weight) {
    if (weight >= QUERY_WEIGHT_MAX) return QUERY_ANSWERS_PER_SECOND;
    if (weight <= 0) return 1;
    // A weight of 10 gives a share of about 0.346, so 35 answers must be left: the source is
    // refused once 66 are spent.
    const double share = std::log2(1.0 + weight) / std::log2(1.0 + QUERY_WEIGHT_MAX);
    return 1 + uint32_t(double(QUERY_ANSWERS_PER_SECOND - 1) * share);
}

QueryLimiter::QueryLimiter() : QueryLimiter(random_key()) {}

QueryLimiter::QueryLimiter(uint64_t key) : key_(key), sources_(QUERY_SOURCE_SETS * QUERY_SOURCE_WAYS) {}

double QueryLimiter::weight_at(const Source& s, uint64_t now_ns) {
    // A clock set back leaves the weight as it was, not heavier.
    if (now_ns <= s.weighed_ns) return s.weight;
    return s.weight * std::exp(-double(now_ns - s.weighed_ns) / double(QUERY_WEIGHT_FADE_NS));
}

size_t QueryLimiter::set_of(uint32_t address) const { return size_t(mix(key_ ^ address) % QUERY_SOURCE_SETS); }

QueryLimiter::Source& QueryLimiter::source(uint32_t address, uint64_t now_ns) {
    Source* set = &sources_[set_of(address) * QUERY_SOURCE_WAYS];
    Source* lightest = nullptr;
    for (size_t i = 0; i < QUERY_SOURCE_WAYS; ++i) {
        Source& s = set[i];
        if (s.used && s.address == address) return s;
        if (!s.used) {
            // The first free entry wins over any used one, but the loop runs on, as a later entry
            // may hold the address.
            if (!lightest || lightest->used) lightest = &s;
        } else if (!lightest || (lightest->used && weight_at(s, now_ns) < weight_at(*lightest, now_ns))) {
            lightest = &s;
        }
    }
    *lightest = Source{};
    lightest->used = true;
    lightest->address = address;
    lightest->weighed_ns = now_ns;
    return *lightest;
}

double QueryLimiter::weight(uint32_t address, uint64_t now_ns) const {
    const Source* set = &sources_[set_of(address) * QUERY_SOURCE_WAYS];
    for (size_t i = 0; i < QUERY_SOURCE_WAYS; ++i)
        if (set[i].used && set[i].address == address) return weight_at(set[i], now_ns);
    return 0;
}

bool QueryLimiter::allow(uint32_t address, uint64_t now_ns) {
    // The clock test precedes the subtraction, which would wrap if time ran backwards.
    if (window_ == 0 || now_ns < window_start_ns_ || now_ns - window_start_ns_ >= QUERY_WINDOW_NS) {
        window_start_ns_ = now_ns;
        ++window_;
        answered_ = 0;
        asked_ = 0;
    }
    Source& s = source(address, now_ns);
    // Weighed by the queries before this one.
    const double weight = weight_at(s, now_ns);
    s.weight = std::min(weight + 1, double(QUERY_WEIGHT_MAX));
    s.weighed_ns = now_ns;

    // A new entry has window 0, which never equals window_ here, so its count starts fresh.
    if (s.window != window_) {
        s.window = window_;
        s.answered = 0;
    }
    // Returning before asked_ grows keeps one address from causing contention alone: it adds at
    // most 8 a window while it stays in the table.
    if (s.answered >= QUERY_ANSWERS_PER_ADDRESS) return false;
    // Further ahead than it could be set: the clock was set back.
    if (contended_until_ns_ > now_ns && contended_until_ns_ - now_ns > QUERY_CONTENTION_NS)
        contended_until_ns_ = now_ns + QUERY_CONTENTION_NS;
    if (++asked_ > QUERY_ANSWERS_PER_SECOND) contended_until_ns_ = now_ns + QUERY_CONTENTION_NS;
    const uint32_t needed = now_ns < contended_until_ns_ ? query_answers_needed(weight) : 1;
    // needed is at least 1, so answered_ stops at 100 and the subtraction cannot wrap.
    if (QUERY_ANSWERS_PER_SECOND - answered_ < needed) return false;
    ++s.answered;
    ++answered_;
    return true;
}
