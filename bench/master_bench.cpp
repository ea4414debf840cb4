// How long a loop pass can take while the master connection is lost and
// made again: the keep-alive thread services, waits and reconnects beside a
// loop that runs passes back to back, and every pass is timed, the wait for
// the server lock included. One iteration is one whole cycle: the list
// server (a host of this program on loopback) drops the connection, the
// server notices, waits its reconnect delay (1 s here), connects and
// registers again.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "accepting_transport.h"
#include "core/server.h"
#include "log/log.h"
#include "master/client.h"
#include "protocol/transport.h"
#include "run/loop.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

// The list server, serviced by a thread of its own; it counts registrations
// and drops every connection when asked.
class ListServer {
  public:
    ListServer() {
        ENetAddress address{};
        enet_address_set_host_ip(&address, "127.0.0.1");
        host_.reset(enet_host_create(&address, 4, 2, 0, 0));
        if (host_) enet_host_compress_with_range_coder(host_.get());
        thread_ = std::thread([this] { run(); });
    }
    ~ListServer() {
        stop_ = true;
        thread_.join();
    }
    uint16_t port() const { return host_ ? host_->address.port : 0; }
    std::atomic<int> registrations{0};
    std::atomic<bool> drop{false};

  private:
    void run() {
        ENetEvent event;
        while (!stop_ && host_) {
            if (drop.exchange(false))
                for (size_t i = 0; i < host_->peerCount; ++i)
                    if (host_->peers[i].state != ENET_PEER_STATE_DISCONNECTED)
                        enet_peer_disconnect_now(&host_->peers[i], 0);
            if (enet_host_service(host_.get(), &event, 2) > 0 && event.type == ENET_EVENT_TYPE_RECEIVE) {
                if (event.packet->dataLength > 1) ++registrations;
                enet_packet_destroy(event.packet);
            }
        }
    }
    EnetHostPtr host_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void BM_LongestPassDuringReconnect(benchmark::State& state) {
    FILE* devnull = fopen("/dev/null", "w");
    log_set_output(devnull);
    enet_initialize();
    ListServer list;
    auto server = std::make_unique<Server>();
    server->transport = std::make_unique<AcceptingTransport>();
    server->players_max = 32;
    server->running = 1;
    server->config.server_name = "Bench";
    server->match.map_name = "bench";
    server->master.enabled = 1;
    server->config.master_host_name = "127.0.0.1";
    server->config.master_port = list.port();
    server->master.address = master_resolve("127.0.0.1", list.port());
    server->master.reconnect_delay_s = 1;
    server->start_ns = server->last_physics_ns = server->now_ns();
    master_connect(*server);
    MasterKeepalive keepalive(*server);

    // Passes until the list server has seen `count` registrations, at most 10 s.
    auto run_until = [&](int count, SteadyClock::duration& longest, long& passes) {
        const auto deadline = SteadyClock::now() + std::chrono::seconds(10);
        while (list.registrations < count && SteadyClock::now() < deadline) {
            const auto start = SteadyClock::now();
            loop_pass(*server);
            longest = std::max(longest, SteadyClock::now() - start);
            ++passes;
            // The loop waits between passes too (up to 1 ms), which lets the
            // other threads take the lock.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return list.registrations >= count;
    };
    SteadyClock::duration longest{}, ignored{};
    long passes = 0, ignored_passes = 0;
    bool ok = run_until(1, ignored, ignored_passes);
    for (auto _ : state) {
        if (!ok) break;
        const int next = list.registrations + 1;
        list.drop = true;
        ok = run_until(next, longest, passes);
    }
    keepalive.stop();
    server->running = 0;
    if (!ok) state.SkipWithError("the server did not register again within 10 s");
    state.counters["longest_pass_us"] = std::chrono::duration<double, std::micro>(longest).count();
    state.counters["passes"] = double(passes);
    log_set_output(nullptr);
    if (devnull) fclose(devnull);
}
// Each iteration takes about two seconds of real time: the delay and the services.
BENCHMARK(BM_LongestPassDuringReconnect)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
