// How long the game tick holds the loop with 32 players in the game: an
// ordinary pass (weapon step, periodic timers, no check due), a pass in which
// every player's once-a-second intel and base check is due, and the replay of
// block changes queued for a player who has just got the map.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <memory>

#include "accepting_transport.h"
#include "core/clock.h"
#include "core/server.h"
#include "game/intel.h"
#include "game/tick.h"
#include "log/log.h"
#include "ready_players.h"

namespace {

constexpr uint64_t PASS_NS = 100'000;  // a busy server runs passes about this often

struct Bench {
    Server server;
    ManualClock* clock = nullptr;
    std::array<ENetPeer, MAX_PLAYERS> peers{};
    FILE* devnull = fopen("/dev/null", "w");

    Bench() {
        log_set_output(devnull);
        auto c = std::make_unique<ManualClock>();
        clock = c.get();
        server.clock = std::move(c);
        server.transport = std::make_unique<AcceptingTransport>();
        server.players_max = 32;
        server.config.periodic_delays = {1, 5, 10, 30, 60};
        server.config.periodic_messages = {"Visit the forum", "Be nice"};
        Map& m = server.match.map;
        m.size_x = m.size_y = 512;
        m.size_z = 64;
        m.blocks.assign(size_t(512) * 512 * 64, BLOCK_DEFAULT_SOLID);
        Match& match = server.match;
        match.score_limit = 10;
        match.base_position = {Vector3f{100, 250, 0}, Vector3f{400, 250, 0}};
        match.intel_position = {Vector3f{110, 250, 0}, Vector3f{390, 250, 0}};
        match.intel_holder = {NO_HOLDER, NO_HOLDER};
        // 32 ready players of both teams spread over the map, rifles to
        // shotguns, some holding fire.
        add_ready_players(server, peers, [this](Player& p) {
            const uint8_t id = p.id;
            p.weapon = id % 3;
            p.tool = 2;
            p.clip_ammo = 200;
            p.primary_fire = id % 4 == 0;
            p.position = {float(50 + id * 13), float(100 + id * 7), -2.36f};
            p.last_periodic_ns = clock->now_ns();
        });
    }
    ~Bench() {
        log_set_output(nullptr);
        if (devnull) fclose(devnull);
    }
};

void BM_GameTickQuiet(benchmark::State& state) {
    Bench b;
    for (auto _ : state) {
        b.clock->advance_ns(PASS_NS);
        game_tick(b.server);
        // The clips never run dry, so the held triggers go on firing.
        b.server.players.for_each([](Player& p) { p.clip_ammo = 200; });
    }
}
BENCHMARK(BM_GameTickQuiet);

void BM_GameTickEveryCheckDue(benchmark::State& state) {
    Bench b;
    for (auto _ : state) {
        b.clock->advance_ns(1'000'000'001);
        game_tick(b.server);
    }
}
BENCHMARK(BM_GameTickEveryCheckDue);

// One player in state 4 with n queued changes among the 31 in the game.
void BM_ReplayPendingBlocks(benchmark::State& state) {
    Bench b;
    Player& joiner = *b.server.players.get(31);
    const int n = int(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        joiner.state = STATE_GAME_STATE_SENT;
        for (int i = 0; i < n; ++i)
            joiner.pending_blocks.push_back(PendingBlock{.x1 = i % 512,
                                                         .y1 = i / 512,
                                                         .z1 = 30,
                                                         .color = 0x123456,
                                                         .kind = uint8_t(i % 2),
                                                         .player_id = uint8_t(i % 31)});
        state.ResumeTiming();
        b.clock->advance_ns(PASS_NS);
        game_tick(b.server);
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ReplayPendingBlocks)->Arg(10)->Arg(1000);

}  // namespace
