// The connection-attempt check against a ban list of 200 000 entries: the
// first check reads and parses the file; every later one only looks at the
// file's stamp and the list in memory (the target: under 1 ms).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bans/ban_gate.h"
#include "bans/ban_store.h"
#include "core/server.h"
#include "log/log.h"

namespace {

constexpr int ENTRIES = 200'000;

// A folder with a Bans.json of ENTRIES bans (single addresses and ranges in
// 10.0.0.0/8, the last one banning 11.0.0.1), last changed an hour ago.
struct BanFixture {
    BanFixture() {
        std::string tmpl = std::filesystem::temp_directory_path().string() + "/tessark-bench-XXXXXX";
        dir = mkdtemp(tmpl.data());
        path = dir + "/Bans.json";
        std::ofstream out(path);
        out << "{\"Bans\": [\n";
        for (int i = 0; i < ENTRIES - 1; ++i) {
            const unsigned a = 0x0A000000u + unsigned(i) * 64u;
            char line[200];
            if (i % 4 == 0)
                std::snprintf(line, sizeof line,
                              "{\"Name\": \"p%d\", \"start_of_range\": \"10.%u.%u.%u\", \"end_of_range\": "
                              "\"10.%u.%u.%u\", \"Time\": 0, \"Reason\": \"griefing\"},\n",
                              i, (a >> 16) & 255, (a >> 8) & 255, a & 255, (a >> 16) & 255, (a >> 8) & 255,
                              (a & 255) + 3);
            else
                std::snprintf(line, sizeof line,
                              "{\"Name\": \"p%d\", \"IP\": \"10.%u.%u.%u\", \"Time\": 0, \"Reason\": \"spam\"},\n", i,
                              (a >> 16) & 255, (a >> 8) & 255, a & 255);
            out << line;
        }
        // The loop stops one short of ENTRIES, so this entry completes the count. It has no
        // trailing comma, which keeps the array valid JSON.
        out << "{\"Name\": \"last\", \"IP\": \"11.0.0.1\", \"Time\": 0}\n]}\n";
        // Closing flushes the last buffered lines; a flush after the stamp is set back below would
        // change it again.
        out.close();
        struct stat st {};
        stat(path.c_str(), &st);
        timespec times[2] = {st.st_atim, st.st_mtim};
        times[1].tv_sec -= 3600;
        utimensat(AT_FDCWD, path.c_str(), times, 0);
        server.bans_path = path;
        log_set_output(std::fopen("/dev/null", "w"));
    }
    ~BanFixture() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string dir, path;
    Server server;
};

// Built on the first call and shared by all three benchmarks, so the file is written once.
BanFixture& fixture() {
    static BanFixture* f = new BanFixture();
    return *f;
}

void BM_FirstCheckReadsTheFile(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        BanFixture& f = fixture();
        // An empty list makes the next check read the file again. The fixture is fetched while the
        // clock is paused, so creating the file is not timed either.
        f.server.ban_list = BanList();
        state.ResumeTiming();
        benchmark::DoNotOptimize(ban_check(f.server, {192, 168, 1, 1}));
    }
}

void BM_LaterCheckOfAnAddressNotBanned(benchmark::State& state) {
    BanFixture& f = fixture();
    ban_check(f.server, {192, 168, 1, 1});
    for (auto _ : state) benchmark::DoNotOptimize(ban_check(f.server, {192, 168, 1, 1}));
}

void BM_LaterCheckOfTheLastEntrysAddress(benchmark::State& state) {
    BanFixture& f = fixture();
    ban_check(f.server, {11, 0, 0, 1});
    for (auto _ : state) {
        BanVerdict v = ban_check(f.server, {11, 0, 0, 1});
        // Any other verdict would mean a different path was timed, so the run is reported as an
        // error.
        if (v.outcome != BanOutcome::Banned) state.SkipWithError("not banned");
        benchmark::DoNotOptimize(v);
    }
}

}  // namespace

BENCHMARK(BM_FirstCheckReadsTheFile)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LaterCheckOfAnAddressNotBanned)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LaterCheckOfTheLastEntrysAddress)->Unit(benchmark::kMicrosecond);
