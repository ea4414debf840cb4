// The range coder's cost for one datagram of a world update full of moving
// players (the server's most common large datagram): ENet's encoder against
// the table-driven one; both write the same bytes.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "protocol/codec.h"
#include "protocol/packets.h"
#include "protocol/range_coder.h"

namespace {

std::vector<uint8_t> busy_world_update() {
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> spread(0.0f, 64.0f), turn(-1.0f, 1.0f);
    pkt::WorldUpdate u;
    for (size_t i = 0; i < 32; ++i) {
        const float base = i % 2 ? 400.0f : 30.0f;
        u.entries[i].position = {base + spread(gen), 192.0f + 2 * spread(gen), 30.0f + spread(gen) / 8};
        u.entries[i].forward = {turn(gen), turn(gen), turn(gen) / 4};
    }
    return packet_bytes(u);
}

// An unreliable send command's header, then the packet: as ENet hands them over.
struct Datagram {
    std::vector<uint8_t> header = {uint8_t(ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE), 0, 0, 0, 0, 9, 3, 1};
    std::vector<uint8_t> data = busy_world_update();
    ENetBuffer buffers[2] = {{header.data(), header.size()}, {data.data(), data.size()}};
    size_t size() const { return header.size() + data.size(); }
};

void BM_EnetEncoder(benchmark::State& state) {
    Datagram d;
    void* coder = enet_range_coder_create();
    std::vector<uint8_t> out(d.size());
    for (auto _ : state)
        benchmark::DoNotOptimize(enet_range_coder_compress(coder, d.buffers, 2, d.size(), out.data(), out.size()));
    enet_range_coder_destroy(coder);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
}
BENCHMARK(BM_EnetEncoder);

void BM_TableEncoder(benchmark::State& state) {
    Datagram d;
    RangeEncoder coder;
    std::vector<uint8_t> out(d.size());
    for (auto _ : state) benchmark::DoNotOptimize(coder.compress(d.buffers, 2, d.size(), out.data(), out.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
}
BENCHMARK(BM_TableEncoder);

}  // namespace
