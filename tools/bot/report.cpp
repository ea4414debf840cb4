/*
 * Reduces the bots' samples and counters to spreads, totals and grouped endings, and writes them
 * as a JSON object or a text table. Join times, decode times and gaps are pooled over the bots
 * before percentiles are taken, while rates enter as one value per bot. print_summary calls
 * summary_json first and reads its totals back by key, but works out the spreads and endings again
 * from the same reports. The reports are only read, and nothing is kept between calls.
 */
#include "report.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace {

using Json = nlohmann::ordered_json;

// Three decimals are more than any of the figures can tell.
double rounded(double v) { return std::round(v * 1000.0) / 1000.0; }

// An empty sample gives count 0 and null for each figure, so the zeros of a default Spread can't
// pass for measurements. as_median changes only the key that p50 is stored under.
Json spread_json(const Spread& s, bool as_median) {
    Json j;
    j["count"] = s.count;
    const bool any = s.count != 0;
    // Both arms are wrapped in Json because a double and nullptr have no common type for the
    // conditional.
    j["min"] = any ? Json(rounded(s.min)) : Json(nullptr);
    j[as_median ? "median" : "p50"] = any ? Json(rounded(s.p50)) : Json(nullptr);
    j["p99"] = any ? Json(rounded(s.p99)) : Json(nullptr);
    j["max"] = any ? Json(rounded(s.max)) : Json(nullptr);
    return j;
}

// A duration of zero gives a rate of 0 instead of a division by zero; 3000 bytes over 60 s give
// 50.
double per_second(uint64_t amount, double seconds) { return seconds > 0.0 ? double(amount) / seconds : 0.0; }

// One rate per bot that got into the game: a refused one was connected for
// a moment, and its few bytes over that moment say nothing.
template <class F>
Spread rate_spread(const std::vector<BotReport>& bots, F&& amount) {
    std::vector<double> rates;
    for (const auto& b : bots)
        if (b.joined() && b.connected_seconds > 0.0) rates.push_back(per_second(amount(b), b.connected_seconds));
    // Bots left out above add no value, so the count of this spread can be lower than the number
    // of bots.
    return spread_of(std::move(rates));
}

// Datagrams a second while playing, one rate per bot that played after the warm-up.
Spread playing_datagram_spread(const std::vector<BotReport>& bots) {
    // A bot without playing time is skipped, not entered as 0, which would pull the minimum and
    // the median down.
    std::vector<double> rates;
    for (const auto& b : bots)
        if (b.playing_seconds > 0.0) rates.push_back(per_second(b.playing_rx_datagrams, b.playing_seconds));
    return spread_of(std::move(rates));
}

// count equals both the length of list and the sum over by_reason. The map is sorted, so reasons
// come out in alphabetical order, not by how often they occurred.
struct Endings {
    size_t count = 0;
    std::map<std::string, size_t> by_reason;
    Json list = Json::array();
};

// field picks which list of endings to read from a bot. Entries follow the order of the bots, and
// a bot refused twice counts twice.
template <class F>
Endings collect(const std::vector<BotReport>& bots, F&& field) {
    Endings e;
    for (const auto& b : bots)
        for (const Ending& end : field(b)) {
            e.count++;
            e.by_reason[end.reason]++;
            Json one;
            one["bot"] = b.name;
            // Tests whether a code is present, not whether it is zero: code 0 is written as 0, and
            // only a missing one as null.
            one["code"] = end.code ? Json(*end.code) : Json(nullptr);
            one["reason"] = end.reason;
            e.list.push_back(one);
        }
    return e;
}

Json endings_json(const Endings& e) {
    Json j;
    j["count"] = e.count;
    // Set before the loop so that a run without endings still gets an empty object here and not a
    // missing key.
    j["by_reason"] = Json::object();
    for (const auto& [reason, n] : e.by_reason) j["by_reason"][reason] = n;
    j["list"] = e.list;
    return j;
}

// Each gap weighs the same, so a bot with more gaps has more say in the pooled percentiles.
std::vector<double> pooled_gaps(const std::vector<BotReport>& bots) {
    std::vector<double> all;
    for (const auto& b : bots) all.insert(all.end(), b.gap_ms.begin(), b.gap_ms.end());
    return all;
}

// The bot whose WorldUpdates came least evenly: the highest p99 gap.
const BotReport* worst_bot(const std::vector<BotReport>& bots, Spread& worst) {
    // The result points into bots and is valid only as long as that vector is unchanged. When no
    // bot has a gap it is null and worst is left untouched.
    const BotReport* found = nullptr;
    for (const auto& b : bots) {
        Spread s = spread_of(b.gap_ms);
        // worst is compared only once found is set. Equal p99 values are decided by max: 40 with
        // max 70 beats 40 with max 55. On a full tie the earlier bot stays.
        if (s.count && (!found || s.p99 > worst.p99 || (s.p99 == worst.p99 && s.max > worst.max))) {
            found = &b;
            worst = s;
        }
    }
    return found;
}

// The column widths match the header line in print_summary, so change both together. A label over
// 24 characters pushes its figures to the right.
void print_row(FILE* out, const char* label, const Spread& s) {
    if (s.count == 0) {
        std::fprintf(out, "%-24s %8zu %9s %9s %9s %9s\n", label, s.count, "-", "-", "-", "-");
        return;
    }
    std::fprintf(out, "%-24s %8zu %9.1f %9.1f %9.1f %9.1f\n", label, s.count, s.min, s.p50, s.p99, s.max);
}

void print_endings(FILE* out, const char* label, const Endings& e) {
    std::fprintf(out, "%-24s %zu", label, e.count);
    // The first reason follows a colon and later ones a comma, as in "3: banned 1, server full 2".
    // With no endings only the 0 is printed.
    const char* sep = ": ";
    for (const auto& [reason, n] : e.by_reason) {
        std::fprintf(out, "%s%s %zu", sep, reason.c_str(), n);
        sep = ", ";
    }
    std::fprintf(out, "\n");
}

}  // namespace

std::string reason_text(std::optional<uint32_t> code) {
    // Only a missing code means no answer; code 0 goes on to the switch and reads as "closed".
    if (!code) return "no answer";
    switch (*code) {
        case 0:
            return "closed";
        case 1:
            return "banned";
        case 3:
            return "wrong protocol version";
        case 4:
            return "server full";
        case 10:
            return "kicked or client refused";
        default:
            return "reason " + std::to_string(*code);
    }
}

// sorted must be in ascending order, which is not checked here. For 10 values, p 50 gives rank 5
// and p 99 gives ceil(9.9) = 10, the largest; with fewer than 100 values p99 is the maximum.
double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0.0;
    // Nearest rank: the smallest value with at least p of the sample at or below it.
    size_t rank = size_t(std::ceil(p / 100.0 * double(sorted.size())));
    // p 0 gives rank 0, which would read before the first value. The upper limit does the same for
    // a p above 100.
    if (rank < 1) rank = 1;
    if (rank > sorted.size()) rank = sorted.size();
    return sorted[rank - 1];
}

// Takes a copy because it sorts: callers pass a bot's own gap_ms, whose order must stay. An empty
// sample returns all zeros, so check count before using the figures.
Spread spread_of(std::vector<double> values) {
    Spread s;
    s.count = values.size();
    if (values.empty()) return s;
    std::sort(values.begin(), values.end());
    s.min = values.front();
    s.max = values.back();
    // With an even count this is the lower of the two middle values, not their mean: 1, 2, 3, 4
    // give 2.
    s.p50 = percentile(values, 50);
    s.p99 = percentile(values, 99);
    return s;
}

// The ordered JSON type keeps keys in the order they are set here. print_summary reads several of
// them by name, so a renamed key has to change there too.
Json summary_json(const RunInfo& run, const std::vector<BotReport>& bots) {
    const BotOptions& o = run.options;
    Json j;
    j["host"] = o.host;
    j["port"] = o.port;
    j["bots"] = o.bots;
    j["joiners"] = run.joiners;
    j["seconds"] = rounded(run.elapsed_seconds);
    j["warmup_seconds"] = o.warmup;
    j["tool_max_pass_ms"] = rounded(run.max_pass_ms);
    j["mix"] = Json::object();
    for (size_t k = 0; k < ACTION_COUNT; ++k) j["mix"][ACTION_NAMES[k]] = o.mix[k];

    size_t joined = 0;
    std::vector<double> joins;
    uint64_t updates = 0, corrections = 0, reloads = 0;
    // The braces zero the array, which the sums below rely on.
    std::array<uint64_t, SENT_KINDS> sent{};
    uint64_t builds_relayed = 0, digs_relayed = 0;
    for (const auto& b : bots) {
        // Adds 1 or 0, so a bot that joined three times counts once here but puts three times into
        // joins.
        joined += b.joined();
        joins.insert(joins.end(), b.join_ms.begin(), b.join_ms.end());
        updates += b.world_updates;
        corrections += b.corrections;
        reloads += b.map_reloads;
        for (size_t k = 0; k < SENT_KINDS; ++k) sent[k] += b.sent[k];
        builds_relayed += b.builds_relayed;
        digs_relayed += b.digs_relayed;
    }
    j["joined"] = joined;
    j["join_ms"] = spread_json(spread_of(joins), true);
    std::vector<double> joiner_joins, decodes;
    for (const auto& b : bots) {
        // Joiners' times are in joins as well, so join_ms covers all bots and joiner_join_ms is a
        // subset of it.
        if (b.joiner) joiner_joins.insert(joiner_joins.end(), b.join_ms.begin(), b.join_ms.end());
        decodes.insert(decodes.end(), b.decode_ms.begin(), b.decode_ms.end());
    }
    j["joiner_join_ms"] = spread_json(spread_of(joiner_joins), true);
    j["decode_ms"] = spread_json(spread_of(decodes), true);
    j["world_update_gap_ms"] = spread_json(spread_of(pooled_gaps(bots)), false);
    j["world_updates"] = updates;
    j["position_corrections"] = corrections;
    // The largest drift of a single bot, not a sum over them.
    double drift = 0.0;
    for (const auto& b : bots) drift = std::max(drift, b.max_drift);
    j["max_prediction_drift"] = rounded(drift);
    j["map_reloads"] = reloads;
    Json rates;
    rates["received"] = spread_json(rate_spread(bots, [](const BotReport& b) { return b.rx_bytes; }), true);
    rates["sent"] = spread_json(rate_spread(bots, [](const BotReport& b) { return b.tx_bytes; }), true);
    rates["wire_received"] = spread_json(rate_spread(bots, [](const BotReport& b) { return b.wire_rx_bytes; }), true);
    rates["wire_sent"] = spread_json(rate_spread(bots, [](const BotReport& b) { return b.wire_tx_bytes; }), true);
    j["datagrams_received_per_second_per_bot"] = spread_json(playing_datagram_spread(bots), true);
    j["bytes_per_second_per_bot"] = rates;
    // The auto& return type hands collect a reference; without it each call would copy the bot's
    // vector.
    j["refusals"] = endings_json(collect(
        bots, [](const BotReport& b) -> auto& { return b.refusals; }));
    j["disconnects"] = endings_json(collect(
        bots, [](const BotReport& b) -> auto& { return b.disconnects; }));
    j["join_failures"] = endings_json(collect(
        bots, [](const BotReport& b) -> auto& { return b.failures; }));
    j["sent"] = Json::object();
    // k indexes both arrays, so SENT_NAMES must keep the order of the Sent enum.
    for (size_t k = 0; k < SENT_KINDS; ++k) j["sent"][SENT_NAMES[k]] = sent[k];
    j["relayed"] = Json{{"build", builds_relayed}, {"dig", digs_relayed}};

    Json per_bot = Json::array();
    for (const auto& b : bots) {
        Json one;
        one["name"] = b.name;
        one["joiner"] = b.joiner;
        one["joins"] = b.join_ms.size();
        // A bot that never joined gets an empty array.
        one["join_ms"] = Json::array();
        for (double v : b.join_ms) one["join_ms"].push_back(rounded(v));
        one["world_updates"] = b.world_updates;
        one["world_update_gap_ms"] = spread_json(spread_of(b.gap_ms), false);
        one["position_corrections"] = b.corrections;
        one["max_prediction_drift"] = rounded(b.max_drift);
        one["connected_seconds"] = rounded(b.connected_seconds);
        // Unlike the spreads above, this also gives a rate for a bot that was connected but never
        // joined.
        one["received_bytes_per_second"] = rounded(per_second(b.rx_bytes, b.connected_seconds));
        one["sent_bytes_per_second"] = rounded(per_second(b.tx_bytes, b.connected_seconds));
        one["received_packets"] = b.rx_packets;
        one["sent_packets"] = b.tx_packets;
        one["refusals"] = b.refusals.size();
        one["disconnects"] = b.disconnects.size();
        per_bot.push_back(one);
    }
    j["per_bot"] = per_bot;
    return j;
}

void print_summary(FILE* out, const RunInfo& run, const std::vector<BotReport>& bots) {
    const BotOptions& o = run.options;
    // Reading a missing key from a const JSON object is undefined, so each key used below must be
    // one that summary_json sets.
    const Json j = summary_json(run, bots);
    std::fprintf(out, "tessark-bot: %d bots", o.bots);
    if (run.joiners) std::fprintf(out, " and %zu joiners", run.joiners);
    std::fprintf(out, " for %.1f s against %s:%u", run.elapsed_seconds, o.host.c_str(), unsigned(o.port));
    if (o.warmup > 0.0) std::fprintf(out, ", WorldUpdate gaps from %.1f s on", o.warmup);
    std::fprintf(out, "\n");
    std::fprintf(out, "mix %s; the tool's longest pass over its bots took %.1f ms\n", mix_text(o.mix).c_str(),
                 run.max_pass_ms);
    std::fprintf(out, "in the game              %zu of %zu bots\n", size_t(j["joined"]), bots.size());

    // print_row needs a Spread and j holds only the rounded figures, so the samples are pooled
    // again. A change to which bots count must be made in both functions.
    std::vector<double> joins, joiner_joins, decodes;
    for (const auto& b : bots) {
        joins.insert(joins.end(), b.join_ms.begin(), b.join_ms.end());
        if (b.joiner) joiner_joins.insert(joiner_joins.end(), b.join_ms.begin(), b.join_ms.end());
        decodes.insert(decodes.end(), b.decode_ms.begin(), b.decode_ms.end());
    }
    std::fprintf(out, "%-24s %8s %9s %9s %9s %9s\n", "", "count", "min", "median", "p99", "max");
    print_row(out, "join time (ms)", spread_of(joins));
    if (run.joiners) print_row(out, "  of the joiners", spread_of(joiner_joins));
    print_row(out, "  map decode in it", spread_of(decodes));
    print_row(out, "WorldUpdate gap (ms)", spread_of(pooled_gaps(bots)));
    Spread worst;
    // The row is left out when no bot has a gap to measure.
    if (const BotReport* w = worst_bot(bots, worst)) {
        const std::string label = "  worst bot, " + w->name;
        print_row(out, label.c_str(), worst);
    }
    print_row(out, "received bytes/s/bot", rate_spread(bots, [](const BotReport& b) { return b.rx_bytes; }));
    print_row(out, "sent bytes/s/bot", rate_spread(bots, [](const BotReport& b) { return b.tx_bytes; }));
    print_row(out, "wire in bytes/s/bot", rate_spread(bots, [](const BotReport& b) { return b.wire_rx_bytes; }));
    print_row(out, "wire out bytes/s/bot", rate_spread(bots, [](const BotReport& b) { return b.wire_tx_bytes; }));
    print_row(out, "datagrams in/s/bot", playing_datagram_spread(bots));

    // Bots with at least one correction: counts of 0, 3 and 5 print as 8 (2 bots).
    size_t corrected_bots = 0;
    for (const auto& b : bots) corrected_bots += b.corrections != 0;
    // The casts to unsigned long long match %llu on platforms where uint64_t is another type.
    std::fprintf(out, "%-24s %llu (%zu bots)\n", "position corrections",
                 (unsigned long long)uint64_t(j["position_corrections"]), corrected_bots);
    std::fprintf(out, "%-24s %.2f blocks\n", "max prediction drift", double(j["max_prediction_drift"]));
    print_endings(out, "refusals",
                  collect(
                      bots, [](const BotReport& b) -> auto& { return b.refusals; }));
    print_endings(out, "disconnects",
                  collect(
                      bots, [](const BotReport& b) -> auto& { return b.disconnects; }));
    print_endings(out, "join failures",
                  collect(
                      bots, [](const BotReport& b) -> auto& { return b.failures; }));
    if (uint64_t(j["map_reloads"]) != 0)
        std::fprintf(out, "%-24s %llu\n", "new maps while playing", (unsigned long long)uint64_t(j["map_reloads"]));
    std::fprintf(out, "%-24s", "sent");
    for (size_t k = 0; k < SENT_KINDS; ++k)
        std::fprintf(out, "%s%s %llu", k ? ", " : " ", SENT_NAMES[k],
                     (unsigned long long)uint64_t(j["sent"][SENT_NAMES[k]]));
    std::fprintf(out, "\n%-24s build %llu, dig %llu\n", "relayed by the server",
                 (unsigned long long)uint64_t(j["relayed"]["build"]),
                 (unsigned long long)uint64_t(j["relayed"]["dig"]));
}
