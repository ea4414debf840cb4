// What the match recorder costs the loop on the generated 512 x 512 x 64
// world with 32 players in the game: the start of a recording (header, the
// map's rows taken from the stream the reset primed, the first keyframe), a
// packet taken from a broadcast, and a step with a spectator's world update
// and the batch posted; and what the writer thread pays for the Map record.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "accepting_transport.h"
#include "core/server.h"
#include "log/log.h"
#include "protocol/codec.h"
#include "protocol/packets.h"
#include "recording/recorder.h"
#include "world/map.h"
#include "world/terrain.h"

namespace {

// Takes batches and drops them: the loop's side alone.
class DroppingWriter final : public RecordingWriter {
  public:
    void post(RecordingBatch) override {}
    void take_reports(std::vector<RecordingReport>&) override {}
    void drain() override {}
    size_t queued_bytes() const override { return 0; }
};

size_t discarded = 0;
bool discard(int, const uint8_t*, size_t size, std::string&) {
    discarded += size;
    return true;
}

struct Bench {
    Server server;
    std::array<ENetPeer, MAX_PLAYERS> peers{};
    FILE* devnull = fopen("/dev/null", "w");
    MatchRecorder recorder{std::make_unique<DroppingWriter>(), "unused", 1ull << 40};

    Bench() {
        log_set_output(devnull);
        server.transport = std::make_unique<AcceptingTransport>();
        server.players_max = 32;
        server.match.map_name = "generated";
        generate_terrain(server.match.map, 1, 512, 512, 64);
        // As a world reset leaves it in the real program.
        server.map_cache.stream.update(server.match.map);
        for (uint8_t id = 0; id < 32; ++id) {
            auto p = std::make_unique<Player>();
            p->id = id;
            p->peer = &peers[id];
            p->state = STATE_READY;
            p->team = id % 2;
            p->name = "Bench" + std::to_string(id);
            p->position = {float(id * 10), float(id * 7), 40.0f};
            server.connected_count++;
            server.players.insert(std::move(p));
        }
    }
    ~Bench() {
        log_set_output(nullptr);
        if (devnull) fclose(devnull);
    }
};

Bench& bench() {
    static Bench b;
    return b;
}

void BM_RecordingBegin(benchmark::State& state) {
    Bench& b = bench();
    for (auto _ : state) b.recorder.begin(b.server);
}
BENCHMARK(BM_RecordingBegin)->Unit(benchmark::kMicrosecond);

void BM_RecordingBroadcastTaken(benchmark::State& state) {
    Bench& b = bench();
    b.recorder.begin(b.server);
    pkt::ChatMessage chat;
    chat.text.value = std::string("a line of chat", 15);
    const OutPacket packet = build_packet(chat);
    size_t n = 0;
    for (auto _ : state) {
        b.recorder.on_broadcast(b.server, packet);
        // The batch goes out as the timed step would send it.
        if (++n % 4096 == 0) b.recorder.begin(b.server);
    }
}
BENCHMARK(BM_RecordingBroadcastTaken);

// A step with everything that can fall due in it: the world update, the
// keyframe, the frame close and the post.
void BM_RecordingStepAllDue(benchmark::State& state) {
    Bench& b = bench();
    auto clock = std::make_unique<ManualClock>();
    ManualClock* c = clock.get();
    b.server.clock = std::move(clock);
    b.recorder.begin(b.server);
    for (auto _ : state) {
        c->advance_ns(KEYFRAME_INTERVAL_NS);
        b.recorder.step(b.server);
    }
    b.server.clock = std::make_unique<SystemClock>();
}
BENCHMARK(BM_RecordingStepAllDue)->Unit(benchmark::kMicrosecond);

// The writer's side of a recording's start: the map's rows compressed.
void BM_RecordingMapWritten(benchmark::State& state) {
    Bench& b = bench();
    std::string folder = std::filesystem::temp_directory_path().string() + "/tessark-bench-XXXXXX";
    if (!mkdtemp(folder.data())) {
        state.SkipWithError("no scratch folder");
        return;
    }
    PendingRecord map;
    map.kind = RecordKind::Map;
    map.map = b.server.map_cache.stream.snapshot();
    map.size_x = map.size_y = 512;
    map.size_z = 64;
    uint64_t id = 0;
    size_t per_file = 0;
    for (auto _ : state) {
        discarded = 0;
        RecordingFileWriter writer(discard);
        std::vector<RecordingReport> reports;
        RecordingBatch open;
        open.type = RecordingBatch::Type::Open;
        open.recording = ++id;
        open.folder = folder;
        open.start_unix_s = int64_t(id);
        open.cap_bytes = 1ull << 40;
        open.records.push_back(map);
        open.end_frame = true;
        writer.run(open, reports);
        per_file = discarded;
    }
    std::filesystem::remove_all(folder);
    state.counters["vxl_bytes"] = double(map.map->total);
    state.counters["compressed_bytes"] = double(per_file);
}
BENCHMARK(BM_RecordingMapWritten)->Unit(benchmark::kMillisecond);

}  // namespace
