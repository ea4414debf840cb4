/*
 * Runs the whole load test on the calling thread: it creates the bots, waits on their sockets and
 * services them in turn until the time is up or stop is set. A pass waits, reads the clock,
 * updates the bots with that one time, then hands finished map decodes back by bot index. That
 * index is the bot's place in bots_, so bots are appended and stay there after leaving, which also
 * keeps their counts in the totals. At the end run() asks the bots to leave and keeps servicing
 * them until they are done or a deadline passes.
 */
#include "fleet.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

namespace {

using namespace std::chrono_literals;

// Decoding a map takes a core for a moment; two keep a burst of joins moving.
constexpr unsigned DECODER_THREADS = 2;
constexpr auto FINISH_WAIT = 3s;

// The widths are minimums: 7 gives "joiner007" or "bot07", and 1000 gives "joiner1000". The buffer
// holds 16 characters and the terminator.
std::string bot_name(bool joiner, size_t n) {
    char name[17];
    std::snprintf(name, sizeof name, joiner ? "joiner%03zu" : "bot%02zu", n);
    return name;
}

double seconds_between(Bot::Time a, Bot::Time b) { return std::chrono::duration<double>(b - a).count(); }

}  // namespace

// Members are initialised in declaration order, so options_, world_ and decoder_ must stay
// declared before ctx_, which is built from them.
Fleet::Fleet(const BotOptions& options)
    : options_(options), decoder_(DECODER_THREADS), ctx_{options_, world_, decoder_} {}

void Fleet::add_bot(bool joiner, Bot::Time now) {
    const size_t index = bots_.size();
    const size_t n = joiner ? joiners_++ : index;
    // Each bot gets its own seed, so a run's random choices can be repeated: seed 1 and index 3
    // give 7922. Neighbouring seeds share no bot seed while a run has fewer than 7919 bots.
    auto bot = std::make_unique<Bot>(index, bot_name(joiner, n), joiner, options_.seed * 7919u + uint32_t(index));
    bot->start(ctx_, now);
    bots_.push_back(std::move(bot));
}

// The result of poll is not needed, since service_all visits every bot anyway; this is a sleep
// that traffic cuts short.
void Fleet::wait_for_traffic() {
    std::vector<pollfd> fds;
    fds.reserve(bots_.size());
    for (const auto& b : bots_)
        if (int fd = b->socket_fd(); fd >= 0) fds.push_back(pollfd{fd, POLLIN, 0});
    // A millisecond at most, so the bots' own timers stay on time.
    if (fds.empty())
        poll(nullptr, 0, 1);
    else
        poll(fds.data(), fds.size(), 1);
}

void Fleet::service_all(Bot::Time now) {
    // The first bot in the game keeps the shared map up to date.
    size_t keeper = bots_.size();
    for (size_t i = 0; i < bots_.size() && keeper == bots_.size(); ++i)
        if (bots_[i]->in_game()) keeper = i;
    // keeper equal to bots_.size() means nobody is in the game yet, and then every bot gets true.
    for (size_t i = 0; i < bots_.size(); ++i) bots_[i]->update(ctx_, now, i == keeper || keeper == bots_.size());
    for (MapDecoder::Result& r : decoder_.take_results())
        if (r.bot < bots_.size()) bots_[r.bot]->decoded(ctx_, std::move(r), now);
}

// Rates come from the growth of the running totals: 3000 packets now, 1000 at the last line and 2
// s between give 1000 pkt/s. Corrections, refusals and disconnects are printed as totals since the
// start.
void Fleet::print_progress(FILE* out, double elapsed, double interval) {
    uint64_t rx_p = 0, rx_b = 0, tx_p = 0, tx_b = 0, corrections = 0;
    size_t in_game = 0, joining = 0, gone = 0, refusals = 0, disconnects = 0;
    for (const auto& b : bots_) {
        const BotReport& r = b->report();
        rx_p += r.rx_packets;
        rx_b += r.rx_bytes;
        tx_p += r.tx_packets;
        tx_b += r.tx_bytes;
        corrections += r.corrections;
        refusals += r.refusals.size();
        disconnects += r.disconnects.size();
        in_game += b->in_game();
        joining += b->joining();
        gone += b->done();
    }
    const double s = interval > 0 ? interval : 1.0;
    std::fprintf(out,
                 "[%5.0f s] in game %zu, joining %zu, gone %zu | in %.0f pkt/s %.1f kB/s | out %.0f pkt/s %.1f kB/s | "
                 "corrections %llu, refusals %zu, disconnects %zu\n",
                 elapsed, in_game, joining, gone, double(rx_p - last_rx_packets_) / s,
                 double(rx_b - last_rx_bytes_) / s / 1000.0, double(tx_p - last_tx_packets_) / s,
                 double(tx_b - last_tx_bytes_) / s / 1000.0, (unsigned long long)corrections, refusals, disconnects);
    std::fflush(out);
    last_rx_packets_ = rx_p;
    last_rx_bytes_ = rx_b;
    last_tx_packets_ = tx_p;
    last_tx_bytes_ = tx_b;
}

RunInfo Fleet::run(const std::atomic<bool>& stop, FILE* progress) {
    const Bot::Time start = Bot::Clock::now();
    const Bot::Time end =
        start + std::chrono::duration_cast<Bot::Clock::duration>(std::chrono::duration<double>(options_.seconds));
    ctx_.measure_from =
        start + std::chrono::duration_cast<Bot::Clock::duration>(std::chrono::duration<double>(options_.warmup));
    for (int i = 0; i < options_.bots; ++i) add_bot(false, start);

    const bool joiners = options_.join_every > 0.0;
    const auto join_every =
        std::chrono::duration_cast<Bot::Clock::duration>(std::chrono::duration<double>(options_.join_every));
    // A joiner leaves a little before the next is due, so that on a full
    // server the newcomer does not find the slot still taken.
    const auto lead = std::min<Bot::Clock::duration>(join_every / 4, 250ms);
    // The first joiner is due one full interval after the start. With an interval of 2 s joiners
    // come at 2 s and 4 s, and the first leaves at 3.75 s.
    Bot::Time next_joiner = start + join_every;
    Bot* joiner = nullptr;
    Bot::Time next_progress = start + 1s, last_progress = start;

    Bot::Time now = start;
    while (now < end && !stop.load()) {
        if (joiner && now >= next_joiner - lead) {
            joiner->finish(now);
            joiner = nullptr;
        }
        if (joiners && now >= next_joiner) {
            add_bot(true, now);
            // The pointer survives later growth of bots_, because the vector moves only the
            // unique_ptrs, not the bots.
            joiner = bots_.back().get();
            next_joiner += join_every;
        }
        wait_for_traffic();
        // Read after the wait, so that the time spent in poll does not count towards the pass.
        now = Bot::Clock::now();
        service_all(now);
        // The tool's own pass: a long one delays what it measures.
        const double pass_ms = std::chrono::duration<double, std::milli>(Bot::Clock::now() - now).count();
        if (pass_ms > max_pass_ms_) max_pass_ms_ = pass_ms;
        if (progress && now >= next_progress) {
            print_progress(progress, seconds_between(start, now), seconds_between(last_progress, now));
            last_progress = now;
            next_progress += 1s;
        }
    }

    // Filled in before the bots leave, so the elapsed time and the longest pass cover only the
    // playing time.
    RunInfo info;
    info.options = options_;
    info.elapsed_seconds = seconds_between(start, now);
    info.joiners = joiners_;
    info.max_pass_ms = max_pass_ms_;

    // Everyone leaves gracefully; the waits stay bounded.
    for (auto& b : bots_) b->finish(now);
    // One deadline for all bots together, not one for each.
    const Bot::Time give_up = now + FINISH_WAIT;
    for (;;) {
        bool all_done = true;
        for (const auto& b : bots_) all_done = all_done && b->done();
        if (all_done || Bot::Clock::now() >= give_up) break;
        wait_for_traffic();
        now = Bot::Clock::now();
        service_all(now);
    }
    for (auto& b : bots_) b->close(now);
    return info;
}

std::vector<BotReport> Fleet::reports() const {
    std::vector<BotReport> out;
    out.reserve(bots_.size());
    for (const auto& b : bots_) out.push_back(b->report());
    return out;
}
