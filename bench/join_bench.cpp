// How long the join sequence holds the loop on the generated 512 x 512 x 64
// world: one state-1 step with the compressed map cold and warm, and the
// passes after a world reset with 32 connected players.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <memory>

#include "core/join_sequence.h"
#include "core/server.h"
#include "log/log.h"
#include "world/map.h"
#include "world/terrain.h"

namespace {

// Takes every packet and keeps nothing, as a transport with room to queue would.
class AcceptingTransport final : public Transport {
  public:
    bool send(ENetPeer*, uint8_t, const OutPacket& p) override {
        bytes += p.size();
        return true;
    }
    void disconnect(ENetPeer*, uint32_t) override {}
    void disconnect_now(ENetPeer*, uint32_t) override {}
    bool send_raw(const ENetAddress&, const uint8_t*, size_t) override { return true; }
    size_t bytes = 0;
};

struct Bench {
    Server server;
    std::array<ENetPeer, MAX_PLAYERS> peers{};
    FILE* devnull = fopen("/dev/null", "w");

    Bench() {
        log_set_output(devnull);
        server.transport = std::make_unique<AcceptingTransport>();
        server.players_max = 32;
        generate_terrain(server.match.map, 1, 512, 512, 64);
    }
    ~Bench() {
        log_set_output(nullptr);
        if (devnull) fclose(devnull);
    }
    Player& add(uint8_t id) {
        auto p = std::make_unique<Player>();
        p->id = id;
        p->peer = &peers[id];
        p->state = STATE_CONNECTED;
        p->name = "Bench";
        server.connected_count++;
        return server.players.insert(std::move(p));
    }
    void pass() {
        server.players.for_each([&](Player& p) { join_step(server, p); });
    }
};

Bench& bench() {
    static Bench b;
    return b;
}

void BM_StateOneStepCold(benchmark::State& state) {
    Bench& b = bench();
    b.server.players.clear();
    b.server.connected_count = 0;
    Player& p = b.add(0);
    for (auto _ : state) {
        state.PauseTiming();
        map_cache_clear(b.server.map_cache);
        p.state = STATE_CONNECTED;
        state.ResumeTiming();
        join_step(b.server, p);
    }
    state.counters["chunks"] = double(p.map_chunks.size());
}
BENCHMARK(BM_StateOneStepCold)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StateOneStepWarm(benchmark::State& state) {
    Bench& b = bench();
    b.server.players.clear();
    b.server.connected_count = 0;
    Player& p = b.add(0);
    join_step(b.server, p);  // warms the cache
    for (auto _ : state) {
        p.state = STATE_CONNECTED;
        join_step(b.server, p);
    }
}
BENCHMARK(BM_StateOneStepWarm)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A world reset with 32 players: the map changes, all go back to state 1.
// Reported per pass: the first pass (one compression, 31 reuses) and the
// second (every chunk to every player).
void BM_WorldResetPasses32(benchmark::State& state) {
    Bench& b = bench();
    b.server.players.clear();
    b.server.connected_count = 0;
    for (uint8_t id = 0; id < 32; ++id) b.add(id);
    const bool first_pass = state.range(0) == 0;
    for (auto _ : state) {
        state.PauseTiming();
        map_set_block(b.server.match.map, 0, 0, 0, 0x112233);  // a new map version
        map_remove_block(b.server.match.map, 0, 0, 0);
        b.server.players.for_each([](Player& p) { p.state = STATE_CONNECTED; });
        if (!first_pass) b.pass();
        state.ResumeTiming();
        b.pass();
    }
}
// Fixed iterations: each one also spends an untimed compression on its set-up.
BENCHMARK(BM_WorldResetPasses32)->Arg(0)->Arg(1)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
