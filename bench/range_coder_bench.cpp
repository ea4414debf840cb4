// The range coder's cost per world update: ENet's encoder against the
// table-driven one (both write the same bytes), on the world updates
// recorded from a server with 32 bots playing (tests/data) and on one made
// up of 32 players spread over the map, which codes to about its own size.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "protocol/codec.h"
#include "protocol/packets.h"
#include "protocol/range_coder.h"
#include "recorded_datagrams.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A datagram as ENet hands it over: a send command's header, then the packet.
struct Datagram {
    std::vector<Bytes> pieces;
    std::vector<ENetBuffer> buffers;
    size_t size = 0;
    void seal() {
        for (Bytes& p : pieces) {
            buffers.push_back({p.data(), p.size()});
            size += p.size();
        }
    }
};

// The recorded datagrams of a world update's size.
std::vector<Datagram> recorded_world_updates() {
    std::vector<Datagram> out;
    for (RecordedDatagram& r : read_recorded_datagrams(TESSARK_SOURCE_DIR)) {
        if (r.bytes < 700 || r.bytes >= 1024) continue;
        Datagram d;
        d.pieces = std::move(r.pieces);
        out.push_back(std::move(d));
    }
    for (Datagram& d : out) d.seal();
    return out;
}

std::vector<Datagram> spread_world_update() {
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> spread(0.0f, 64.0f), turn(-1.0f, 1.0f);
    pkt::WorldUpdate u;
    for (size_t i = 0; i < 32; ++i) {
        const float base = i % 2 ? 400.0f : 30.0f;
        u.entries[i].position = {base + spread(gen), 192.0f + 2 * spread(gen), 30.0f + spread(gen) / 8};
        u.entries[i].forward = {turn(gen), turn(gen), turn(gen) / 4};
    }
    Datagram d;
    d.pieces = {{uint8_t(ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE), 0, 0, 0, 0, 9, 3, 1}, packet_bytes(u)};
    d.seal();
    return {d};
}

template <class Encode>
void run(benchmark::State& state, const std::vector<Datagram>& datagrams, Encode&& encode) {
    if (datagrams.empty()) {
        state.SkipWithError("no recorded world updates in tests/data");
        return;
    }
    Bytes out(4096);
    size_t i = 0, bytes = 0;
    for (auto _ : state) {
        const Datagram& d = datagrams[i++ % datagrams.size()];
        // As ENet offers it: no more room than the datagram's own size.
        benchmark::DoNotOptimize(encode(d, out.data(), d.size));
        bytes += d.size;
    }
    state.SetBytesProcessed(int64_t(bytes));
}

void BM_EnetEncoder(benchmark::State& state, std::vector<Datagram> (*source)()) {
    void* coder = enet_range_coder_create();
    run(state, source(), [coder](const Datagram& d, uint8_t* out, size_t limit) {
        return enet_range_coder_compress(coder, d.buffers.data(), d.buffers.size(), d.size, out, limit);
    });
    enet_range_coder_destroy(coder);
}

void BM_TableEncoder(benchmark::State& state, std::vector<Datagram> (*source)()) {
    RangeEncoder coder;
    run(state, source(), [&coder](const Datagram& d, uint8_t* out, size_t limit) {
        return coder.compress(d.buffers.data(), d.buffers.size(), d.size, out, limit);
    });
}

BENCHMARK_CAPTURE(BM_EnetEncoder, recorded_world_update, recorded_world_updates);
BENCHMARK_CAPTURE(BM_TableEncoder, recorded_world_update, recorded_world_updates);
BENCHMARK_CAPTURE(BM_EnetEncoder, spread_world_update, spread_world_update);
BENCHMARK_CAPTURE(BM_TableEncoder, spread_world_update, spread_world_update);

}  // namespace
