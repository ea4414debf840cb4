/*
 * Counts answers in fixed windows, each opened by the first query after the previous one ran out.
 */
#include "master/query_limit.h"

bool QueryLimiter::allow(uint32_t address, uint64_t now_ns) {
    if (!started_ || now_ns < window_start_ns_ || now_ns - window_start_ns_ >= QUERY_WINDOW_NS) {
        started_ = true;
        window_start_ns_ = now_ns;
        answered_ = 0;
        per_address_.clear();
    }
    // A refused query changes no count, so a ninth from one address uses up none of the 100.
    if (answered_ >= QUERY_ANSWERS_PER_SECOND) return false;
    for (auto& [from, count] : per_address_) {
        if (from != address) continue;
        if (count >= QUERY_ANSWERS_PER_ADDRESS) return false;
        ++count;
        ++answered_;
        return true;
    }
    per_address_.emplace_back(address, 1);
    ++answered_;
    return true;
}
