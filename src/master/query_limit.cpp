#include "master/query_limit.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace {

uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// The weight still carried at `now` by a source that weighs until `until`.
uint32_t weight_at(uint64_t until, uint64_t now_ns) {
    if (until <= now_ns) return 0;
    const uint64_t w = (until - now_ns) / QUERY_WEIGHT_LEAK_NS;
    return w > QUERY_WEIGHT_MAX ? QUERY_WEIGHT_MAX : uint32_t(w);
}

uint64_t random_key() {
    std::random_device device;
    return (uint64_t(device()) << 32) ^ device();
}

}  // namespace

uint32_t query_answers_needed(uint32_t weight) {
    if (weight >= QUERY_WEIGHT_MAX) return QUERY_ANSWERS_PER_SECOND;
    const double share = std::log2(1.0 + weight) / std::log2(1.0 + QUERY_WEIGHT_MAX);
    return 1 + uint32_t(double(QUERY_ANSWERS_PER_SECOND - 1) * share);
}

QueryLimiter::QueryLimiter() : QueryLimiter(random_key()) {}

QueryLimiter::QueryLimiter(uint64_t key) : key_(key), sources_(QUERY_SOURCE_SETS * QUERY_SOURCE_WAYS) {}

size_t QueryLimiter::set_of(uint32_t address) const { return size_t(mix(key_ ^ address) % QUERY_SOURCE_SETS); }

QueryLimiter::Source& QueryLimiter::source(uint32_t address, uint64_t now_ns) {
    Source* set = &sources_[set_of(address) * QUERY_SOURCE_WAYS];
    Source* lightest = nullptr;
    for (size_t i = 0; i < QUERY_SOURCE_WAYS; ++i) {
        Source& s = set[i];
        if (s.used && s.address == address) return s;
        if (!s.used) {
            if (!lightest || lightest->used) lightest = &s;
        } else if (!lightest || (lightest->used && s.weighs_until_ns < lightest->weighs_until_ns)) {
            lightest = &s;
        }
    }
    *lightest = Source{};
    lightest->used = true;
    lightest->address = address;
    lightest->weighs_until_ns = now_ns;
    return *lightest;
}

uint32_t QueryLimiter::weight(uint32_t address, uint64_t now_ns) const {
    const Source* set = &sources_[set_of(address) * QUERY_SOURCE_WAYS];
    for (size_t i = 0; i < QUERY_SOURCE_WAYS; ++i)
        if (set[i].used && set[i].address == address) return weight_at(set[i].weighs_until_ns, now_ns);
    return 0;
}

bool QueryLimiter::allow(uint32_t address, uint64_t now_ns) {
    if (window_ == 0 || now_ns < window_start_ns_ || now_ns - window_start_ns_ >= QUERY_WINDOW_NS) {
        window_start_ns_ = now_ns;
        ++window_;
        answered_ = 0;
    }
    Source& s = source(address, now_ns);
    // Further ahead than queries could have pushed it: the clock was set
    // back. The source starts afresh rather than weigh for as long.
    const uint64_t most = uint64_t(QUERY_WEIGHT_MAX + 1) * QUERY_WEIGHT_LEAK_NS;
    if (s.weighs_until_ns > now_ns && s.weighs_until_ns - now_ns > most) s.weighs_until_ns = now_ns;
    // Weighed by the queries before this one.
    const uint32_t weight = weight_at(s.weighs_until_ns, now_ns);
    s.weighs_until_ns = std::max(s.weighs_until_ns, now_ns) + QUERY_WEIGHT_LEAK_NS;
    if (s.weighs_until_ns - now_ns > most) s.weighs_until_ns = now_ns + most;

    if (s.window != window_) {
        s.window = window_;
        s.answered = 0;
    }
    if (s.answered >= QUERY_ANSWERS_PER_ADDRESS) return false;
    if (QUERY_ANSWERS_PER_SECOND - answered_ < query_answers_needed(weight)) return false;
    ++s.answered;
    ++answered_;
    return true;
}
