// How many query datagrams are answered: a few per source address and a
// bounded number in all, each second. A query can come from a forged
// address and its answer is many times its size, so unbounded answers would
// make the server a tool for flooding someone else.
//
// While more queries come than there are answers, the answers of a second
// are not handed out first come, first served: a flood from forged sources
// would take them all and hide the server from every browser. Each source
// carries a weight, its recent queries (each fading with time), and a source
// is answered only while enough of the second's answers are left for its
// weight: a source that asks seldom needs just one, one that keeps asking
// needs a larger part. A flood thus stops itself with part of the second's
// answers still left, and those go to the sources that ask least, however
// many the flooding ones are, so long as each of them asks more often than a
// browser does. Below the bound, no source waits for another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// A server browser's refresh sends one or two queries (and maybe a resend);
// a household refreshing together stays well within this.
constexpr uint32_t QUERY_ANSWERS_PER_ADDRESS = 8;
// At most some 40 KB a second of answers, whatever the senders claim to be.
constexpr uint32_t QUERY_ANSWERS_PER_SECOND = 100;
constexpr uint64_t QUERY_WINDOW_NS = 1'000'000'000;
// Each query adds one to its source's weight, and weight fades by a factor e
// in this time: a source asking once a second weighs about 10, a browser
// refreshing every half minute next to nothing.
constexpr uint64_t QUERY_WEIGHT_FADE_NS = 10'000'000'000;
// For this long after a second in which more queries came than it had
// answers, the weights decide; a flood that pauses now and then is no
// different from one that does not.
constexpr uint64_t QUERY_CONTENTION_NS = 10'000'000'000;
// The weight at which a source is answered only from a full second's budget.
constexpr uint32_t QUERY_WEIGHT_MAX = 1024;
// Sources weighed at once: a table of sets of a few entries each, placed by
// a keyed hash of the address. A set that is full forgets its lightest
// source, which then starts again from nothing, about as light as it was.
constexpr size_t QUERY_SOURCE_SETS = 4096;
constexpr size_t QUERY_SOURCE_WAYS = 4;

// The answers that must still be left in the second for a query from a
// source of this weight to be answered: 1 for a weight of 0, rising with the
// logarithm of the weight to all of them at QUERY_WEIGHT_MAX.
uint32_t query_answers_needed(double weight);

class QueryLimiter {
  public:
    // The hash key is drawn at random, so that no one can aim many sources
    // at the set of another; tests give their own.
    QueryLimiter();
    explicit QueryLimiter(uint64_t key);

    // True when a query from the address (network byte order) may be answered
    // now; counts it if so. Every query adds to its source's weight, answered
    // or not.
    bool allow(uint32_t address, uint64_t now_ns);
    // The source's weight now, 0 for a source not in the table.
    double weight(uint32_t address, uint64_t now_ns) const;

  private:
    struct Source {
        uint32_t address = 0;
        bool used = false;
        uint32_t answered = 0;  // in the window below
        uint64_t window = 0;    // the window `answered` counts in
        double weight = 0;      // as of weighed_ns
        uint64_t weighed_ns = 0;
    };
    static double weight_at(const Source& s, uint64_t now_ns);
    size_t set_of(uint32_t address) const;
    Source& source(uint32_t address, uint64_t now_ns);

    uint64_t key_;
    uint64_t window_start_ns_ = 0;
    uint64_t window_ = 0;  // 0: none started
    uint32_t answered_ = 0;
    uint32_t asked_ = 0;  // in the window, by sources within their own bound
    uint64_t contended_until_ns_ = 0;
    std::vector<Source> sources_;  // QUERY_SOURCE_SETS sets of QUERY_SOURCE_WAYS
};
