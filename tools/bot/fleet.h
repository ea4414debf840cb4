// All the bots of one run, driven by one thread: every bot's connection is
// serviced in turn, with waits of at most a millisecond, until the time is up.
#pragma once

#include <atomic>
#include <cstdio>
#include <memory>
#include <vector>

#include "bot.h"
#include "decoder.h"
#include "options.h"
#include "report.h"
#include "world.h"

class Fleet {
  public:
    explicit Fleet(const BotOptions& options);

    // Plays for the options' time or until stop is set; one progress line a
    // second goes to `progress` when it is not null.
    RunInfo run(const std::atomic<bool>& stop, FILE* progress);
    std::vector<BotReport> reports() const;

  private:
    void add_bot(bool joiner, Bot::Time now);
    void service_all(Bot::Time now);
    void wait_for_traffic();
    void print_progress(FILE* out, double elapsed, double interval);

    BotOptions options_;
    SharedWorld world_;
    MapDecoder decoder_;
    Bot::Context ctx_;
    std::vector<std::unique_ptr<Bot>> bots_;
    size_t joiners_ = 0;
    double max_pass_ms_ = 0.0;
    // Totals at the last progress line.
    uint64_t last_rx_packets_ = 0, last_rx_bytes_ = 0, last_tx_packets_ = 0, last_tx_bytes_ = 0;
};
