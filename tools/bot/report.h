// What each bot saw, and the summary of the whole run built from it: the
// table on standard output and the same figures as JSON.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "options.h"

// What the bots sent, counted by kind.
enum class Sent : uint8_t {
    Walk,
    Turn,
    Build,
    Line,
    SpadeHit,
    SpadeDig,
    Shot,
    Hit,
    Grenade,
    Chat,
    TeamChange,
    Rejoin,
    Position,
    Orientation,  // the reports of --report-rate (a turn counts as a turn)
};
constexpr size_t SENT_KINDS = 14;
constexpr std::array<const char*, SENT_KINDS> SENT_NAMES = {
    "walk", "turn",    "build", "line", "spade_hit", "spade_dig", "shot",
    "hit",  "grenade", "chat",  "team", "rejoin",    "position",  "orientation"};

// A connection the server ended: its reason code (none when no answer came).
struct Ending {
    std::optional<uint32_t> code;
    std::string reason;
};
std::string reason_text(std::optional<uint32_t> code);

struct BotReport {
    std::string name;
    bool joiner = false;  // one of the --join-every bots
    std::vector<double> join_ms;
    std::vector<double> decode_ms;  // the tool's own part of each join: inflate and decode
    std::vector<double> gap_ms;     // between successive WorldUpdates of one connection
    uint64_t world_updates = 0;
    uint64_t corrections = 0;
    // Farthest the server's position of the bot (its WorldUpdate entry) was
    // from the bot's own prediction.
    double max_drift = 0.0;
    uint64_t map_reloads = 0;  // new maps sent while playing (world resets)
    double connected_seconds = 0.0;
    uint64_t rx_packets = 0, rx_bytes = 0, tx_packets = 0, tx_bytes = 0;  // game packets
    uint64_t wire_rx_bytes = 0, wire_tx_bytes = 0;                        // datagrams, ENet's own bytes included
    // Datagrams received while playing after the warm-up (the map's transfer
    // left out), and the seconds of that.
    uint64_t playing_rx_datagrams = 0;
    double playing_seconds = 0.0;
    std::vector<Ending> refusals, disconnects, failures;  // failures: joins the bot itself gave up
    std::array<uint64_t, SENT_KINDS> sent{};
    uint64_t builds_relayed = 0, digs_relayed = 0;  // the server's BlockAction/BlockLine about this bot
    bool joined() const { return !join_ms.empty(); }
};

// Nearest-rank percentiles of a sample.
struct Spread {
    size_t count = 0;
    double min = 0, p50 = 0, p99 = 0, max = 0;
};
Spread spread_of(std::vector<double> values);
double percentile(const std::vector<double>& sorted, double p);

struct RunInfo {
    BotOptions options;
    double elapsed_seconds = 0.0;
    size_t joiners = 0;
    // The longest the tool took to service all its bots once.
    double max_pass_ms = 0.0;
};

nlohmann::ordered_json summary_json(const RunInfo& run, const std::vector<BotReport>& bots);
void print_summary(FILE* out, const RunInfo& run, const std::vector<BotReport>& bots);
