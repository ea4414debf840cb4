// How many query datagrams are answered: a few per source address and a
// bounded number in all, each second. A query can come from a forged
// address and its answer is many times its size, so unbounded answers would
// make the server a tool for flooding someone else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

// A server browser's refresh sends one or two queries (and maybe a resend);
// a household refreshing together stays well within this.
constexpr uint32_t QUERY_ANSWERS_PER_ADDRESS = 8;
// At most some 40 KB a second of answers, whatever the senders claim to be.
constexpr uint32_t QUERY_ANSWERS_PER_SECOND = 100;
constexpr uint64_t QUERY_WINDOW_NS = 1'000'000'000;

class QueryLimiter {
  public:
    // True when a query from the address (network byte order) may be answered
    // now; counts it if so.
    bool allow(uint32_t address, uint64_t now_ns);

  private:
    uint64_t window_start_ns_ = 0;
    bool started_ = false;
    uint32_t answered_ = 0;
    // Answers per address this second; never more entries than answers.
    std::vector<std::pair<uint32_t, uint32_t>> per_address_;
};
