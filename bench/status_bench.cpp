// The status endpoint's costs on the default world's size: drawing the map
// from its stream, encoding the picture, and the answers made per request.
#include <benchmark/benchmark.h>

#include "http/map_picture.h"
#include "http/pages.h"
#include "world/map.h"
#include "world/terrain.h"
#include "world/vxl_stream.h"

namespace {

struct World {
    Map map;
    VxlStream stream;
    // The stream is filled here, after the terrain exists, because the benchmarks below draw from
    // its snapshots and not from the map.
    World() {
        generate_terrain(map, 1, 512, 512, 64);
        stream.update(map);
    }
};

// Built on the first call and shared by the drawing benchmarks. Each calls it ahead of its timed
// loop, so generating the terrain is not measured; blocks changed by one benchmark stay changed
// for the next.
World& world() {
    static World w;
    return w;
}

const std::array<PreviewBox, 2> BOXES{PreviewBox{30, 190, 100, 320}, PreviewBox{410, 190, 480, 320}};

void BM_DrawFromStream(benchmark::State& state) {
    auto snapshot = world().stream.snapshot();
    for (auto _ : state) benchmark::DoNotOptimize(render_preview(*snapshot, BOXES));
}
BENCHMARK(BM_DrawFromStream)->Unit(benchmark::kMillisecond);

void BM_EncodePng(benchmark::State& state) {
    // Drawn once before the loop, so that only the encoding is timed.
    const PreviewImage image = render_preview(*world().stream.snapshot(), BOXES);
    for (auto _ : state) benchmark::DoNotOptimize(encode_png(image));
}
BENCHMARK(BM_EncodePng)->Unit(benchmark::kMillisecond);

// A drawing after ten blocks changed in different places, as a second of
// building and digging under load gives.
void BM_RedrawAfterTenChanges(benchmark::State& state) {
    World& w = world();
    auto bands = std::make_shared<PictureBands>();
    MapPictureJob first(w.stream.snapshot(), BOXES, bands);
    // This untimed run uses the same bands as the later jobs, so the first timed one does not
    // start from empty bands.
    first.run();
    uint32_t seed = 1;
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < 10; ++i) {
            // Unsigned wraparound keeps the sequence defined and the same in each run. From seed 1
            // the next is 1103527590, giving x = 4310654 % 512 = 126 and y = 1052 % 512 = 28.
            seed = seed * 1103515245u + 12345u;
            const int x = int(seed >> 8) % 512, y = int(seed >> 20) % 512;
            // Writing at the column's current top recolours the surface instead of raising it.
            map_set_block(w.map, x, y, map_top_z(w.map, x, y), 0xC04040);
        }
        // Must come before the snapshot below, or the job would draw the map without these
        // changes.
        w.stream.update(w.map);
        MapPictureJob job(w.stream.snapshot(), BOXES, bands);
        state.ResumeTiming();
        job.run();
        benchmark::DoNotOptimize(job.result());
    }
    state.counters["bands"] = benchmark::Counter(double(bands->bands_compressed), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RedrawAfterTenChanges)->Unit(benchmark::kMillisecond);

Snapshot full_snapshot() {
    Snapshot s;
    s.server_name = "server";
    s.map_name = "default";
    s.mode = "ctf";
    s.team_names = {"Blue", "Red"};
    // Teams alternate by id, 16 players each.
    for (uint8_t i = 0; i < 32; ++i)
        s.players.push_back({.id = i, .name = "bot" + std::to_string(i), .team = i % 2u, .kills = i, .deaths = i});
    return s;
}

void BM_StatusHtml(benchmark::State& state) {
    const Snapshot s = full_snapshot();
    for (auto _ : state) benchmark::DoNotOptimize(status_html(s));
}
BENCHMARK(BM_StatusHtml)->Unit(benchmark::kMicrosecond);

void BM_StatusJson(benchmark::State& state) {
    const Snapshot s = full_snapshot();
    for (auto _ : state) benchmark::DoNotOptimize(status_json(s));
}
BENCHMARK(BM_StatusJson)->Unit(benchmark::kMicrosecond);

void BM_Metrics(benchmark::State& state) {
    const Snapshot s = full_snapshot();
    for (auto _ : state) benchmark::DoNotOptimize(metrics_text(s, 1));
}
BENCHMARK(BM_Metrics)->Unit(benchmark::kMicrosecond);

}  // namespace
