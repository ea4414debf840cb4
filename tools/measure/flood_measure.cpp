// Measures what one flooding client does to a full local server: 31 clients
// join and are kept answered on one thread, while a 32nd sends one kind of
// packet as fast as it can on another. For each kind it prints the world
// updates the others received per second (lowest and median), and the
// server's CPU use and RSS over the window. Run by scripts/measure-flood.sh;
// loopback only.
//
//     tessark-flood-measure <port> <server pid> <seconds per kind> [kind ...]
#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/game_client.h"
#include "protocol/packets.h"

namespace {

using Clock = std::chrono::steady_clock;

// CPU time of every thread of the process, and the time its threads were
// ready to run but waited for a core, in nanoseconds (the scheduler's own
// counts: a loaded machine shows in the second).
struct CpuTimes {
    uint64_t run = 0, wait = 0;
};

CpuTimes cpu_ns(int pid) {
    CpuTimes total;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return total;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(dir + "/" + e->d_name + "/schedstat");
        uint64_t run = 0, wait = 0;
        if (in >> run >> wait) {
            total.run += run;
            total.wait += wait;
        }
    }
    closedir(d);
    return total;
}

long rss_kb(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (in >> key) {
        if (key == "VmRSS:") {
            long kb = 0;
            in >> kb;
            return kb;
        }
        in.ignore(4096, '\n');
    }
    return 0;
}

struct Kind {
    const char* name;
    uint8_t team;  // the flooder joins this team first
    std::function<std::vector<uint8_t>(uint8_t id, uint32_t i)> packet;
};

std::vector<Kind> kinds() {
    using B = std::vector<uint8_t>;
    return {
        {"join", TEAM_SPECTATOR,
         [](uint8_t id, uint32_t) {
             pkt::JoinRequest j;
             j.player_id = id;
             j.team = TEAM_SPECTATOR;
             j.name.value = "Flooder";
             return packet_bytes(j);
         }},
        {"short", TEAM_SPECTATOR,
         [](uint8_t id, uint32_t) -> B {
             return packet_bytes(pkt::ShortPlayerData{id, TEAM_SPECTATOR, 0});
         }},
        {"color", 0,
         [](uint8_t id, uint32_t i) -> B {
             return packet_bytes(pkt::SetColor{id, Color{uint8_t(i), 1, 2}});
         }},
        {"input", 0,
         [](uint8_t id, uint32_t i) -> B {
             return packet_bytes(pkt::InputData{id, uint8_t(i & 0x0f)});
         }},
        {"weapon", 0,
         [](uint8_t id, uint32_t i) -> B {
             return packet_bytes(pkt::WeaponInput{id, uint8_t(i & 2)});
         }},
        {"tool", 0,
         [](uint8_t id, uint32_t i) -> B {
             return packet_bytes(pkt::SetTool{id, uint8_t(i % 4)});
         }},
        {"reload", 0,
         [](uint8_t id, uint32_t) -> B {
             return packet_bytes(pkt::WeaponReload{id, 1, 50});
         }},
        {"team", 0,
         [](uint8_t id, uint32_t i) -> B {
             return packet_bytes(pkt::ChangeTeam{id, uint8_t(i % 2)});
         }},
        {"change-weapon", 0,
         [](uint8_t id, uint32_t i) -> B {
             return packet_bytes(pkt::ChangeWeapon{id, uint8_t(i % 3)});
         }},
        {"hit", 0,
         [](uint8_t, uint32_t i) -> B {
             return packet_bytes(pkt::HitPacket{uint8_t(i % 31), 0});
         }},
        {"grenade", 0,
         [](uint8_t id, uint32_t) -> B {
             return packet_bytes(pkt::GrenadePacket{id, 3.0f, Vector3f{32, 32, 50}, Vector3f{0, 0, 0}});
         }},
        {"block", 0,
         [](uint8_t id, uint32_t i) -> B {
             return packet_bytes(pkt::BlockAction{id, uint8_t(i % 2), Vector3i{int32_t(i % 64), 5, 59}});
         }},
        {"line", 0,
         [](uint8_t id, uint32_t) -> B {
             return packet_bytes(pkt::BlockLine{id, {5, 5, 59}, {9, 5, 59}});
         }},
        {"chat", 0,
         [](uint8_t id, uint32_t) -> B {
             return packet_bytes(pkt::ChatMessage{id, 0, Tail{"spam"}});
         }},
        {"position", 0,
         [](uint8_t, uint32_t i) -> B {
             return packet_bytes(pkt::PositionData{Vector3f{float(i % 64), 5, 5}});
         }},
        {"orientation", 0,
         [](uint8_t, uint32_t i) -> B {
             return packet_bytes(pkt::OrientationData{Vector3f{1, float(i % 7), 0}});
         }},
        {"none", 0, nullptr},  // no flood: the baseline
    };
}

bool join(GameClient& c, uint16_t port, const std::string& name, uint8_t team, uint8_t* id) {
    if (!c.connect(port)) return false;
    GameClient::JoinOptions o;
    o.name = name;
    o.team = team;
    o.decode_map = false;
    o.timeout = std::chrono::milliseconds(10000);
    auto r = c.complete_join(o);
    if (id) *id = r.player_id;
    return r.ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <port> <server pid> <seconds per kind> [kind ...]\n", argv[0]);
        return 2;
    }
    const auto port = uint16_t(std::atoi(argv[1]));
    const int pid = std::atoi(argv[2]);
    const int seconds = std::atoi(argv[3]);
    if (seconds < 1 || seconds > 600) return 2;
    std::vector<std::string> wanted(argv + 4, argv + argc);
    // Reliable floods are paced by the server's acknowledgements; unreliable
    // ones go out as fast as the socket takes them.
    const bool reliable = std::getenv("FLOOD_UNRELIABLE") == nullptr;
    // A flood below the server's cut-off shows the rate limits themselves;
    // one that reconnects whenever it is dropped shows what the cut-off leaves.
    const double per_second = std::getenv("FLOOD_RATE") ? std::atof(std::getenv("FLOOD_RATE")) : 0.0;
    const bool reconnect = std::getenv("FLOOD_RECONNECT") != nullptr;

    // Clients held here; 0 when others (tessark-bot) fill the server and
    // measure what they receive themselves.
    const int held = std::getenv("FLOOD_HELD") ? std::atoi(std::getenv("FLOOD_HELD")) : 31;
    std::vector<std::unique_ptr<GameClient>> others;
    for (int i = 0; i < std::clamp(held, 0, 31); ++i) {
        auto c = std::make_unique<GameClient>();
        if (!join(*c, port, "held" + std::to_string(i), uint8_t(i % 2), nullptr)) {
            std::fprintf(stderr, "client %d did not join\n", i);
            return 1;
        }
        others.push_back(std::move(c));
        for (auto& o : others) o->service(0);
    }
    auto settle = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < settle)
        for (auto& o : others) o->service(1);
    std::printf("%-14s %10s %10s %8s %8s %5s %7s %7s %8s %6s\n", "kind", "sent", "sent/s", "min WU/s", "med WU/s",
                "left", "CPU %", "wait %", "RSS +MB", "rejoin");
    std::printf("(the flood %s, %s%s)\n", reliable ? "reliable" : "unreliable",
                per_second > 0 ? ("at " + std::to_string(int(per_second)) + " a second").c_str() : "as fast as it goes",
                reconnect ? ", back in whenever dropped" : "");
    std::fflush(stdout);

    int kinds_run = 0;
    for (const Kind& kind : kinds()) {
        if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), kind.name) == wanted.end()) continue;
        // Each kind from an address of its own, as the server remembers floods by address.
        const std::string address = "127.0.1." + std::to_string(++kinds_run);
        auto flooder = std::make_unique<GameClient>(address.c_str());
        uint8_t id = 0;
        if (!join(*flooder, port, "Flooder", kind.team, &id)) {
            std::fprintf(stderr, "the flooder did not join for %s\n", kind.name);
            return 1;
        }
        auto spawned = Clock::now() + std::chrono::milliseconds(500);
        while (Clock::now() < spawned) {
            flooder->service(1);
            for (auto& o : others) o->service(0);
        }
        for (auto& o : others) o->clear_received();

        std::atomic<bool> stop{false};
        std::atomic<uint64_t> sent{0}, rejoins{0};
        std::thread flood([&] {
            uint32_t i = 0;
            const auto from = Clock::now();
            while (!stop) {
                if (!flooder->connected()) {
                    // Dropped by the server: back in, when asked to, as an attacker would.
                    if (!reconnect) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                        continue;
                    }
                    flooder = std::make_unique<GameClient>(address.c_str());
                    if (join(*flooder, port, "Flooder", kind.team, &id)) rejoins++;
                    continue;
                }
                int burst = 64;
                if (per_second > 0) {
                    const double due = std::chrono::duration<double>(Clock::now() - from).count() * per_second;
                    burst = int(std::min<double>(64, std::max<double>(0, due - double(i))));
                }
                if (kind.packet)
                    for (int k = 0; k < burst; ++k) sent += flooder->send_bytes(kind.packet(id, i++), reliable);
                flooder->service(0);
                flooder->clear_received();
                if (!kind.packet || burst == 0) std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
        const CpuTimes cpu0 = cpu_ns(pid);
        const long rss0 = rss_kb(pid);
        const auto start = Clock::now();
        std::vector<size_t> updates(others.size());
        while (Clock::now() - start < std::chrono::seconds(seconds)) {
            for (size_t k = 0; k < others.size(); ++k) {
                others[k]->service(0);
                updates[k] += others[k]->count(pkt::ID_WORLD_UPDATE);
                others[k]->clear_received();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        const CpuTimes cpu1 = cpu_ns(pid);
        const long rss1 = rss_kb(pid);
        stop = true;
        flood.join();
        flooder->disconnect();

        size_t left = 0;
        for (auto& o : others) left += !o->connected();
        std::vector<double> rates;
        for (size_t n : updates) rates.push_back(double(n) / elapsed);
        std::sort(rates.begin(), rates.end());
        if (rates.empty()) rates.push_back(0.0);
        std::printf("%-14s %10llu %10.0f %8.1f %8.1f %5zu %7.1f %7.1f %8.1f %6llu\n", kind.name,
                    (unsigned long long)sent.load(), double(sent.load()) / elapsed, rates.front(),
                    rates[rates.size() / 2], left, double(cpu1.run - cpu0.run) / (elapsed * 1e9) * 100.0,
                    double(cpu1.wait - cpu0.wait) / (elapsed * 1e9) * 100.0, double(rss1 - rss0) / 1024.0,
                    (unsigned long long)rejoins.load());
        std::fflush(stdout);
        auto rest = Clock::now() + std::chrono::seconds(1);
        while (Clock::now() < rest)
            for (auto& o : others) o->service(1);
    }
    return 0;
}
