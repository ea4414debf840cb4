// The connection-attempt check against a ban list of 200 000 entries: the
// first check reads and parses the file; every later one only looks at the
// file's stamp and the list in memory (the target: under 1 ms).
//
// The ban commands on the same list, with the writer's thread: how long the
// command holds the server lock, and the longest of the passes until it is
// answered (counter longest_pass_ms; the target: 2 ms), and how long its
// write takes (write_ms).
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
#include <thread>

#include "bans/ban_commands.h"
#include "bans/ban_gate.h"
#include "bans/ban_store.h"
#include "bans/ban_writer_thread.h"
#include "core/command.h"
#include "core/server.h"
#include "log/log.h"

namespace {

constexpr int ENTRIES = 200'000;

// Last changed an hour ago.
void age(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    timespec times[2] = {st.st_atim, st.st_mtim};
    times[1].tv_sec -= 3600;
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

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
        out << "{\"Name\": \"last\", \"IP\": \"11.0.0.1\", \"Time\": 0}\n]}\n";
        out.close();
        age(path);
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

// A server of its own on a copy of the list, its writes made by the thread.
struct CommandFixture {
    CommandFixture() {
        BanFixture& f = fixture();
        path = f.dir + "/Commands.json";
        std::filesystem::copy_file(f.path, path, std::filesystem::copy_options::overwrite_existing);
        age(path);  // a list edited long ago: its stamp is trusted at once
        server.bans_path = path;
        server.ban_writes.writer = std::make_unique<BanWriterThread>();
        std::string error;
        if (!ban_list_load(server, &error)) std::fprintf(stderr, "%s\n", error.c_str());
        server.ban_writes.writer->drain();  // its copy of the list is made before the first command
    }
    std::string path;
    Server server;
};

CommandFixture& commands() {
    static CommandFixture* f = new CommandFixture();
    return *f;
}

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Processor time of this thread: a pass's own work, without the time another
// program had the processor (the machine may be busy).
double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

struct Longest {
    double wall_ms = 0, cpu_ms = 0, write_ms = 0;
    template <class F>
    void pass(F f) {
        const auto start = std::chrono::steady_clock::now();
        const double cpu = thread_cpu_ms();
        f();
        cpu_ms = std::max(cpu_ms, thread_cpu_ms() - cpu);
        wall_ms = std::max(wall_ms, ms_since(start));
    }
};

// Runs one console command as a pass would, then passes (the part that
// collects the writer's results) until it is answered.
void run_command(benchmark::State& state, CommandHandler handler, const char* word, const std::string& arg,
                 Longest& longest) {
    CommandFixture& f = commands();
    CommandCall call;
    call.from_console = true;
    call.argv[0] = word;
    call.argv[1] = arg;
    call.argc = arg.empty() ? 1 : 2;
    const auto start = std::chrono::steady_clock::now();
    longest.pass([&] { handler(f.server, call); });
    state.SetIterationTime(ms_since(start) / 1000.0);
    while (!f.server.ban_writes.in_flight.empty()) {
        // The loop waits up to a millisecond between passes.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        longest.pass([&] { ban_writes_collect(f.server); });
    }
    longest.write_ms = std::max(longest.write_ms, ms_since(start));
}

void report(benchmark::State& state, const Longest& longest) {
    state.counters["longest_pass_ms"] = longest.wall_ms;
    state.counters["longest_pass_cpu_ms"] = longest.cpu_ms;
    state.counters["write_ms"] = longest.write_ms;
    state.counters["entries"] = double(commands().server.ban_list.entries.size());
}

std::string address_number(unsigned n) { return "172.16." + std::to_string(n / 256) + "." + std::to_string(n % 256); }

void BM_BanCommand(benchmark::State& state) {
    Longest longest;
    unsigned n = 0;
    for (auto _ : state) run_command(state, cmd_ban, "/pban", address_number(++n), longest);
    report(state, longest);
}

void BM_UnbanCommand(benchmark::State& state) {
    Longest longest;
    unsigned n = 0;
    // Each one removes a ban of the benchmark before.
    for (auto _ : state) run_command(state, cmd_unban, "/unban", address_number(++n), longest);
    report(state, longest);
}

void BM_UndobanCommand(benchmark::State& state) {
    Longest longest;
    for (auto _ : state) run_command(state, cmd_undoban, "/undoban", "", longest);
    report(state, longest);
}

// A connection check while a write is under way: the list in memory answers.
void BM_CheckDuringAWrite(benchmark::State& state) {
    CommandFixture& f = commands();
    CommandCall call;
    call.from_console = true;
    call.argv[0] = "/pban";
    call.argv[1] = "172.31.0.1";
    call.argc = 2;
    cmd_ban(f.server, call);
    for (auto _ : state) {
        BanVerdict v = ban_check(f.server, {172, 31, 0, 1});
        if (v.outcome != BanOutcome::Banned) state.SkipWithError("not banned");
        benchmark::DoNotOptimize(v);
    }
    f.server.ban_writes.writer->drain();
    ban_writes_collect(f.server);
}

}  // namespace

BENCHMARK(BM_FirstCheckReadsTheFile)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LaterCheckOfAnAddressNotBanned)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LaterCheckOfTheLastEntrysAddress)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BanCommand)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_UnbanCommand)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_UndobanCommand)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CheckDuringAWrite)->Unit(benchmark::kMicrosecond);
