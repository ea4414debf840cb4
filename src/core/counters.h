// Running totals for the metrics page: each counted where the thing happens,
// under the server lock that place already holds, so counting costs an add.
#pragma once

#include <array>
#include <cstdint>

// Why a connection was turned away before it got a record.
enum class Refusal : uint8_t { WrongProtocol, Flooding, Banned, Full, Listener };
constexpr size_t REFUSAL_KINDS = 5;
// The label each reason carries on the metrics page.
constexpr std::array<const char*, REFUSAL_KINDS> REFUSAL_LABELS{"wrong_protocol", "flooding", "banned", "full",
                                                                "script"};

// Loop pass lengths in fixed buckets, counted since start.
struct PassHistogram {
    // Upper bounds of the buckets in nanoseconds; one more bucket above the last.
    static constexpr std::array<uint64_t, 10> BOUNDS_NS{50'000,    100'000,   250'000,    500'000,    1'000'000,
                                                        2'000'000, 5'000'000, 10'000'000, 25'000'000, 100'000'000};
    std::array<uint64_t, BOUNDS_NS.size() + 1> counts{};
    uint64_t sum_ns = 0;

    void record(uint64_t ns) {
        size_t b = 0;
        while (b < BOUNDS_NS.size() && ns > BOUNDS_NS[b]) ++b;
        counts[b]++;
        sum_ns += ns;
    }
    uint64_t count() const {
        uint64_t n = 0;
        for (uint64_t c : counts) n += c;
        return n;
    }
};

struct ServerCounters {
    uint64_t connects = 0, disconnects = 0;  // connections taken in and ended
    std::array<uint64_t, REFUSAL_KINDS> refusals{};
    // Game packets, as the handlers see them and as sends hand them over.
    uint64_t packets_in = 0, packet_bytes_in = 0;
    uint64_t packets_out = 0, packet_bytes_out = 0;
    uint64_t rate_limited = 0;   // packets dropped by their id's rate limit
    uint64_t flood_drops = 0;    // connections ended for sending too many packets
    uint64_t map_transfers = 0;  // finished, from the map's announcement to its last chunk
    uint64_t map_transfer_ns = 0;
    uint64_t physics_steps = 0, physics_ns = 0;
    uint64_t ticks = 0, tick_ns = 0;
    PassHistogram passes;
};

// The game host's datagram and byte counts, which are 32 bits and wrap,
// carried on into 64 bits (call more often than a wrap takes).
struct WireTotals {
    uint64_t datagrams_in = 0, datagrams_out = 0, bytes_in = 0, bytes_out = 0;
    std::array<uint32_t, 4> seen{};

    void update(uint32_t datagrams_in_now, uint32_t datagrams_out_now, uint32_t bytes_in_now, uint32_t bytes_out_now) {
        datagrams_in += uint32_t(datagrams_in_now - seen[0]);
        datagrams_out += uint32_t(datagrams_out_now - seen[1]);
        bytes_in += uint32_t(bytes_in_now - seen[2]);
        bytes_out += uint32_t(bytes_out_now - seen[3]);
        seen = {datagrams_in_now, datagrams_out_now, bytes_in_now, bytes_out_now};
    }
};
