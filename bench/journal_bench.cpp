// Cost of the grief journal on the generated 512 x 512 x 64 world with 32
// players in the game: one journaled change (the store's record, the batch
// handed through the event stream, the entry in the ring) against the same
// change with the journal off; and an undo of 100 000 cells (half of them
// blocks the griefer built, to take; half ground it dug, to put back) run
// step by step as the game steps would, with the longest step reported;
// and /griefcheck over a full journal.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "accepting_transport.h"
#include "commands/parser.h"
#include "commands/registry.h"
#include "core/server.h"
#include "events/emit.h"
#include "journal/grief_commands.h"
#include "journal/journal.h"
#include "log/log.h"
#include "log/messages.h"
#include "ready_players.h"
#include "world/block_effects.h"
#include "world/map.h"
#include "world/terrain.h"

namespace {

struct World {
    Server server;
    std::array<ENetPeer, MAX_PLAYERS> peers{};
    std::vector<uint32_t> pristine;
    std::vector<Vector3i> surface;  // top cells of columns away from the edge
    std::shared_ptr<JournalRoom> room;
    FILE* devnull = fopen("/dev/null", "w");

    World() {
        log_set_output(devnull);
        server.transport = std::make_unique<AcceptingTransport>();
        server.players_max = 32;
        server.config.journal_max_changes = 1'000'000;
        generate_terrain(server.match.map, 1, 512, 512, 64);
        Map& m = server.match.map;
        for (int x = 8; x < 504; ++x)
            for (int y = 8; y < 504; ++y) {
                const int z = map_top_z(m, x, y);
                if (z > 2 && z < 61) surface.push_back({x, y, z});
            }
        add_ready_players(server, peers, [](Player& p) { p.name = "Player" + std::to_string(p.id); });
        // The floating search's scratch is made on the first removal, as in
        // a server that has run a while: not part of any step measured.
        pristine = m.blocks;
        destroy_cell(m, server.floating_scratch, surface[0]);
        m.blocks = pristine;
        room = install_journal(server);
        build_command_registry(server);  // the undo and griefcheck run as typed
    }
    ~World() {
        log_set_output(nullptr);
        if (devnull) fclose(devnull);
    }
    void restore() {
        server.match.map.blocks = pristine;
        room->start_map(server);
    }
};

World& world() {
    static World w;
    return w;
}

// A block set and taken again above the surface, each change charged to the player.
void journaled_changes(benchmark::State& state, bool journal_on) {
    World& w = world();
    w.restore();
    Map& m = w.server.match.map;
    m.record_changes = journal_on;
    Player& player = *w.server.players.get(0);
    size_t i = 0;
    for (auto _ : state) {
        const Vector3i c = w.surface[i++ % w.surface.size()];
        map_set_block(m, c.x, c.y, c.z - 1, 0x336699);
        emit_blocks_changed(w.server, &player, BlockCause::Build);
        map_remove_block(m, c.x, c.y, c.z - 1);
        emit_blocks_changed(w.server, &player, BlockCause::Destroy);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 2);
    m.record_changes = true;
}

void BM_ChangeJournalOn(benchmark::State& state) { journaled_changes(state, true); }
void BM_ChangeJournalOff(benchmark::State& state) { journaled_changes(state, false); }
BENCHMARK(BM_ChangeJournalOn);
BENCHMARK(BM_ChangeJournalOff);

uint64_t steady_ns() {
    return uint64_t(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// The griefer's 100 000 changes, spread over the world: a block on top of
// every other surface cell, the top taken from the others.
void grief(World& w, size_t cells) {
    Map& m = w.server.match.map;
    Player& griefer = *w.server.players.get(0);
    const size_t step = std::max<size_t>(1, w.surface.size() / cells);
    for (size_t n = 0, i = 0; n < cells && i < w.surface.size(); ++n, i += step) {
        const Vector3i c = w.surface[i];
        if (n % 2 == 0)
            map_set_block(m, c.x, c.y, c.z - 1, 0x112233 + uint32_t(n % 7));
        else
            map_remove_block(m, c.x, c.y, c.z);
        if (n % 64 == 63) emit_blocks_changed(w.server, &griefer, BlockCause::Build);
    }
    emit_blocks_changed(w.server, &griefer, BlockCause::Build);
}

void BM_UndoOf100000Cells(benchmark::State& state) {
    World& w = world();
    uint64_t longest = 0, steps = 0, runs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        w.restore();
        grief(w, 100'000);
        ReplyCapture console;
        run_command_line(w.server, nullptr, "/undo Player0", true);
        state.ResumeTiming();
        // The command ran the first step; the rest run one per game step.
        while (w.room->undo_running()) {
            const uint64_t started = steady_ns();
            w.room->step_jobs(w.server);
            longest = std::max(longest, steady_ns() - started);
            steps++;
        }
        runs++;
    }
    state.counters["longest_step_ms"] = double(longest) / 1e6;
    state.counters["steps_per_undo"] = runs ? double(steps) / double(runs) : 0.0;
}
BENCHMARK(BM_UndoOf100000Cells)->Unit(benchmark::kMillisecond)->Iterations(3);

// /griefcheck over a full journal of a million changes, half of them the
// griefer's: two walks of the journal, a slice a step.
void BM_GriefcheckOfAFullJournal(benchmark::State& state) {
    World& w = world();
    w.restore();
    // Five rounds over 200 000 cells: blocks set (in a colour of the round),
    // then taken, then set again..., each batch of 64 by the griefer or by another.
    Map& m = w.server.match.map;
    const size_t cells = std::min<size_t>(200'000, w.surface.size());
    for (int round = 0; round < 5; ++round) {
        for (size_t i = 0; i < cells; ++i) {
            const Vector3i c = w.surface[i];
            if (round % 2 == 0)
                map_set_block(m, c.x, c.y, c.z - 1, 0x100000u * uint32_t(round + 1) + uint32_t(i % 64));
            else
                map_remove_block(m, c.x, c.y, c.z - 1);
            if (i % 64 == 63)
                emit_blocks_changed(w.server, w.server.players.get(uint8_t((i / 64) % 2)), BlockCause::Build);
        }
        emit_blocks_changed(w.server, w.server.players.get(0), BlockCause::Build);
    }
    uint64_t longest = 0, steps = 0, runs = 0;
    for (auto _ : state) {
        ReplyCapture console;
        uint64_t started = steady_ns();
        run_command_line(w.server, nullptr, "/griefcheck Player0 1000", true);
        longest = std::max(longest, steady_ns() - started);
        while (w.room->jobs_running()) {
            started = steady_ns();
            w.room->step_jobs(w.server);
            longest = std::max(longest, steady_ns() - started);
            steps++;
        }
        runs++;
        benchmark::DoNotOptimize(console.later()->wait(std::chrono::milliseconds(0)).size());
    }
    state.counters["journal_entries"] = double(w.room->store().size());
    state.counters["longest_step_ms"] = double(longest) / 1e6;
    state.counters["steps"] = runs ? double(steps) / double(runs) : 0.0;
}
BENCHMARK(BM_GriefcheckOfAFullJournal)->Unit(benchmark::kMillisecond);

}  // namespace
