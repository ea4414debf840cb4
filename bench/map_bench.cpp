// Speed of the map codec on the generated 512 x 512 x 64 world, measured
// against a plain copy of the 64 MiB store in the same run. After the runs the
// ratios are printed with their targets: decode within 2x the copy, serialise
// within 3x. Run with --benchmark_repetitions=5 on a busy machine.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "log/log.h"
#include "world/map.h"
#include "world/terrain.h"

namespace {

// The input shared by the benchmarks: one generated map, its serialised stream, and a temporary
// file holding that stream for the load benchmark. The destructor removes the file when path is
// set.
struct World {
    Map map;
    std::vector<uint8_t> vxl;
    std::string path;
    World() {
        generate_terrain(map, 1, 512, 512, 64);
        vxl = map_write_vxl(map);
        char tmpl[] = "/tmp/tsk-bench-XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd >= 0) {
            path = tmpl;
            if (write(fd, vxl.data(), vxl.size()) != ssize_t(vxl.size())) path.clear();
            close(fd);
        }
    }
    ~World() {
        if (!path.empty()) unlink(path.c_str());
    }
};

// The "min" statistic over the repetitions of a benchmark. RatioReporter finds it by that name, so
// the two must change together. The empty case avoids dereferencing end().
double min_of(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

World& world() {
    static World w;
    return w;
}

// The baseline for the ratios: 512 x 512 x 64 cells of 4 bytes are 64 MiB per iteration.
// DoNotOptimize and ClobberMemory keep the compiler from dropping a copy whose result is never
// read.
void BM_CopyStore(benchmark::State& state) {
    const std::vector<uint32_t>& src = world().map.blocks;
    std::vector<uint32_t> dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size() * sizeof(uint32_t));
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size() * sizeof(uint32_t)));
}
BENCHMARK(BM_CopyStore)->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", min_of);

void BM_Decode(benchmark::State& state) {
    const std::vector<uint8_t>& vxl = world().vxl;
    // The store is allocated once, outside the loop, so only decoding is timed; each iteration
    // decodes over the result of the one before. BM_LoadFile is the benchmark that includes file
    // access.
    Map m;
    m.size_x = 512;
    m.size_y = 512;
    m.size_z = 64;
    map_allocate(m, 0);
    for (auto _ : state) {
        bool ok = map_decode_vxl(m, vxl.data(), vxl.size());
        benchmark::DoNotOptimize(ok);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", min_of);

// The whole load: open, read, allocate the store, decode.
void BM_LoadFile(benchmark::State& state) {
    FILE* devnull = fopen("/dev/null", "w");
    log_set_output(devnull);
    Map m;
    for (auto _ : state) {
        bool ok = bool(map_load_vxl(m, world().path, "bench", 512, 512, 64));
        benchmark::DoNotOptimize(ok);
    }
    log_set_output(nullptr);
    if (devnull) fclose(devnull);
}
BENCHMARK(BM_LoadFile)->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", min_of);

void BM_Serialise(benchmark::State& state) {
    Map& m = world().map;
    size_t len = 0;
    for (auto _ : state) {
        std::vector<uint8_t> out = map_write_vxl(m);
        len = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes_out"] = double(len);
}
BENCHMARK(BM_Serialise)->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", min_of);

// What the join sequence does with the stream: deflate at level 5 into 8192-byte chunks.
void BM_Compress(benchmark::State& state) {
    // A copy of its own, because next_in is normally a pointer to non-const bytes.
    std::vector<uint8_t> vxl = world().vxl;
    size_t compressed = 0, chunks = 0;
    for (auto _ : state) {
        // Zeroed fields leave the allocator callbacks null, which makes zlib use its default
        // allocator.
        z_stream zs{};
        deflateInit(&zs, 5);
        zs.next_in = vxl.data();
        zs.avail_in = uInt(vxl.size());
        std::vector<std::vector<uint8_t>> out;
        int rc = Z_OK;
        // All input is handed over at once with Z_FINISH, so deflate keeps returning Z_OK while it
        // fills chunks and Z_STREAM_END on the last. The resize trims the unused tail: 20 000
        // compressed bytes become chunks of 8192, 8192 and 3616. The break on Z_STREAM_ERROR
        // prevents an endless loop.
        while (rc != Z_STREAM_END) {
            out.emplace_back(8192);
            zs.next_out = out.back().data();
            zs.avail_out = 8192;
            rc = deflate(&zs, Z_FINISH);
            out.back().resize(8192 - zs.avail_out);
            if (rc == Z_STREAM_ERROR) break;
        }
        compressed = zs.total_out;
        chunks = out.size();
        deflateEnd(&zs);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes_out"] = double(compressed);
    state.counters["chunks"] = double(chunks);
}
BENCHMARK(BM_Compress)->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", min_of);

// A world reset to the same file: the store decoded from the file's bytes,
// then changed in the given number of columns spread over the map (a long
// match of building and digging), brought back to the file by decoding again
// only those columns. 0 changes stands for nothing to do; the whole decode
// above is what a store from other bytes costs.
void BM_ResetChangedColumns(benchmark::State& state) {
    const std::vector<uint8_t>& vxl = world().vxl;
    MapSource source;
    source.bytes = vxl;
    Map m;
    m.size_x = 512;
    m.size_y = 512;
    m.size_z = 64;
    map_decode_vxl(m, vxl.data(), vxl.size(), nullptr, &source.starts);
    const int changes = int(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < changes; ++i) {
            // An odd multiplier visits every column once in 512 * 512 steps.
            const uint32_t column = uint32_t(uint64_t(i) * 2654435761u % (512 * 512));
            const int x = int(column / 512), y = int(column % 512);
            map_remove_block(m, x, y, map_top_z(m, x, y));
        }
        state.ResumeTiming();
        map_redecode_touched(m, source);
        state.PauseTiming();
        std::fill(m.touched_mark.begin(), m.touched_mark.end(), 0);
        m.touched_version = m.version;
        state.ResumeTiming();
    }
    state.counters["columns"] = double(changes);
}
BENCHMARK(BM_ResetChangedColumns)->Arg(0)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

// Keeps each run's mean real time so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // With repetitions the fastest run stands for the benchmark: on a
        // shared machine the others mostly measure the neighbours.
        for (const Run& r : runs) {
            // Without repetitions the single run supplies the time. With them, single runs are
            // only provisional: the "min" aggregate, which the variable mean stands for, replaces
            // them, and seen_mean_ stops later single runs from overwriting it.
            const bool single = r.run_type == Run::RT_Iteration && r.iterations > 0;
            const bool mean = r.run_type == Run::RT_Aggregate && r.aggregate_name == "min";
            if (mean || (single && !seen_mean_.count(r.run_name.function_name)))
                times[r.run_name.function_name] = r.GetAdjustedRealTime();
            if (mean) seen_mean_.insert(r.run_name.function_name);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;

  private:
    std::set<std::string> seen_mean_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Generates the world before any benchmark starts, so its cost falls into no measurement.
    world();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    auto& t = reporter.times;
    // A filter may have left out the copy, and without it there is no baseline to divide by.
    if (!t.count("BM_CopyStore")) return 0;
    const double copy = t["BM_CopyStore"];
    // Prints one result, skipping benchmarks that did not run; the count check also keeps t[name]
    // from inserting a zero time. A target of 0 means none is set. With a copy of 10 ms and a
    // decode of 15 ms, the ratio is 1.50, which meets the target of 2.
    auto line = [&](const char* name, const char* label, double target) {
        if (!t.count(name)) return;
        double ratio = t[name] / copy;
        if (target > 0)
            printf("%-10s %8.2f ms  %5.2fx copy  (target %.0fx: %s)\n", label, t[name], ratio, target,
                   ratio <= target ? "met" : "MISSED");
        else
            printf("%-10s %8.2f ms  %5.2fx copy\n", label, t[name], ratio);
    };
    printf("\nWorld stream: %zu bytes\n", world().vxl.size());
    line("BM_CopyStore", "copy", 0);
    line("BM_Decode", "decode", 2);
    line("BM_LoadFile", "load", 0);
    line("BM_Serialise", "serialise", 3);
    line("BM_Compress", "compress", 0);
    return 0;
}
