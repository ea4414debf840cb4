// How long the join sequence holds the loop on the generated 512 x 512 x 64
// world: one state-1 step with the compressed map cold and warm, and the
// passes after a world reset with 32 connected players; and, with play
// changing the world between joins, what the loop pays to start a transfer
// (the stream brought up to date, the snapshot) against what the worker pays
// to compress it (the pieces of the changed rows).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <deque>
#include <memory>
#include <random>

#include "accepting_transport.h"
#include "core/map_cache.h"
#include "core/server.h"
#include "log/log.h"
#include "run/join_sequence.h"
#include "world/map.h"
#include "world/terrain.h"

namespace {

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

namespace {

// Keeps posted jobs unrun, as a worker busy elsewhere would: what the loop
// itself pays shows alone.
class HeldJobs final : public JobRunner {
  public:
    void post(std::shared_ptr<Job> job) override { held.push_back(std::move(job)); }
    bool in_background() const override { return true; }
    std::deque<std::shared_ptr<Job>> held;
};

// N changes of play between two joins: builds and digs on top of the ground
// around the two spawn areas, where players are.
void play_changes(Map& m, std::mt19937& gen, int n) {
    for (int i = 0; i < n; ++i) {
        const int x = int(gen() % 64) + (i % 2 ? 32 : 415), y = int(gen() % 128) + 192;
        const int top = map_top_z(m, x, y);
        if (gen() % 2 && top > 0)
            map_set_block(m, x, y, top - 1, 0x808080);
        else
            map_remove_block(m, x, y, top);
    }
}

// The loop's part of a transfer start after N changes.
void BM_TransferStartAfterChanges(benchmark::State& state) {
    Bench& b = bench();
    MapCache& cache = b.server.map_cache;
    Map& map = b.server.match.map;
    map_chunks_for_join(cache, map);  // current to begin with
    HeldJobs runner;
    std::mt19937 gen(5);
    for (auto _ : state) {
        state.PauseTiming();
        play_changes(map, gen, int(state.range(0)));
        runner.held.clear();
        state.ResumeTiming();
        std::shared_ptr<MapTransferJob> job;
        benchmark::DoNotOptimize(map_transfer_start(cache, map, runner, job));
    }
}
BENCHMARK(BM_TransferStartAfterChanges)->Arg(10)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The worker's part: the compression of the snapshot, changed pieces only.
void BM_CompressAfterChanges(benchmark::State& state) {
    Bench& b = bench();
    MapCache& cache = b.server.map_cache;
    Map& map = b.server.match.map;
    map_chunks_for_join(cache, map);
    std::mt19937 gen(6);
    uint64_t pieces = 0;
    for (auto _ : state) {
        state.PauseTiming();
        play_changes(map, gen, int(state.range(0)));
        cache.stream.update(map);
        std::shared_ptr<const StreamSnapshot> snapshot = cache.stream.snapshot();
        const uint64_t before = pieces_deflated(*cache.pieces);
        state.ResumeTiming();
        benchmark::DoNotOptimize(compress_snapshot(*cache.pieces, *snapshot));
        pieces += pieces_deflated(*cache.pieces) - before;
    }
    state.counters["pieces"] = benchmark::Counter(double(pieces), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_CompressAfterChanges)->Arg(10)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
