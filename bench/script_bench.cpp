// What the event stream and the scripts cost the loop: a hit event with no
// listener at all (the inline check), with a script loaded that does not
// handle hits, with one empty handler, and how soon a handler caught in an
// endless loop is stopped.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "accepting_transport.h"
#include "core/server.h"
#include "events/emit.h"
#include "game/player_reset.h"
#include "log/log.h"
#include "script/host.h"

namespace {

struct Bench {
    Server server;
    std::string folder;
    std::shared_ptr<ScriptHost> host;
    FILE* devnull = fopen("/dev/null", "w");

    Bench() {
        log_set_output(devnull);
        server.transport = std::make_unique<AcceptingTransport>();
        server.players_max = 32;
        for (uint8_t id = 0; id < 2; ++id) {
            auto p = std::make_unique<Player>();
            reset_player(server, *p, ResetForm::New);
            p->id = id;
            p->state = STATE_READY;
            p->team = id;
            p->alive = 1;
            server.players.insert(std::move(p));
        }
        server.connected_count = 2;
        char tmpl[] = "/tmp/tessark-bench-XXXXXX";
        folder = mkdtemp(tmpl);
    }
    ~Bench() {
        server.events.clear();
        host.reset();
        std::filesystem::remove_all(folder);
        log_set_output(nullptr);
        fclose(devnull);
    }
    void script(const std::string& text) {
        std::ofstream(folder + "/bench.lua") << text;
        if (!host) host = install_script_host(server, folder);
        std::string error;
        if (!host->load({{"bench", "{}"}}, true, &error)) std::fprintf(stderr, "%s\n", error.c_str());
    }
    void hit_once() {
        int32_t damage = 30;
        benchmark::DoNotOptimize(emit_hit(server, *server.players.get(0), *server.players.get(1), 0, damage));
    }
    void hit(benchmark::State& state) {
        Player& a = *server.players.get(0);
        Player& b = *server.players.get(1);
        for (auto _ : state) {
            int32_t damage = 30;
            benchmark::DoNotOptimize(emit_hit(server, a, b, 0, damage));
            benchmark::DoNotOptimize(damage);
        }
    }
};

void BM_EventWithoutListeners(benchmark::State& state) {
    Bench b;
    b.hit(state);
}
BENCHMARK(BM_EventWithoutListeners);

void BM_EventNoScriptHandlesIt(benchmark::State& state) {
    Bench b;
    b.script("tessark.on('chat', function(e) end)");
    b.hit(state);
}
BENCHMARK(BM_EventNoScriptHandlesIt);

void BM_EventOneEmptyHandler(benchmark::State& state) {
    Bench b;
    b.script("tessark.on('hit', function(e) end)");
    b.hit(state);
}
BENCHMARK(BM_EventOneEmptyHandler);

void BM_EventHandlerChangesDamage(benchmark::State& state) {
    Bench b;
    b.script("tessark.on('hit', function(e) if e.target.team ~= e.shooter.team then e.damage = e.damage // 2 end end)");
    b.hit(state);
}
BENCHMARK(BM_EventHandlerChangesDamage);

// One event into a handler that never returns: the time until the budget stops it.
void BM_EndlessLoopStopped(benchmark::State& state) {
    Bench b;
    for (auto _ : state) {
        state.PauseTiming();
        b.script("tessark.on('hit', function(e) while true do end end)");  // a fresh state, faults forgotten
        state.ResumeTiming();
        b.hit_once();
    }
}
BENCHMARK(BM_EndlessLoopStopped)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
