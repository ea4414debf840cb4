#include "master/client.h"

#include <algorithm>
#include <cstdio>

#include "core/command.h"
#include "core/server.h"
#include "log/log.h"
#include "log/messages.h"
#include "protocol/codec.h"
#include "protocol/transport.h"

namespace {

constexpr size_t MASTER_PEERS = 1;
constexpr size_t MASTER_HOST_CHANNELS = 1;
constexpr size_t MASTER_CONNECT_CHANNELS = 2;
// Bounds one service, so a master that floods us cannot keep the lock.
constexpr int MAX_EVENTS_PER_SERVICE = 64;
constexpr uint32_t MAX_RECONNECT_DELAY_S = 3600;

// Queues the message to the master server and sends it at once: the host is
// otherwise only serviced once a second.
void send_to_master(Server& server, const OutPacket& message) {
    if (!server.master.host || !server.master.peer) return;
    EnetPacketPtr packet = make_enet_packet(message);
    if (!packet) return;
    // A peer that is still connecting refuses it; the deleter frees it then.
    if (enet_peer_send(server.master.peer, GAME_CHANNEL, packet.get()) < 0) return;
    packet.release();  // owned by the peer's queue now
    enet_host_flush(server.master.host.get());
}

void on_connected(Server& server) {
    log_status("Connection success");
    send_to_master(server, build_message(master_registration(server, server.config.port)));
}

// Time until just past the next wall-clock second, when the keep-alive
// service falls due.
std::chrono::nanoseconds until_next_second() {
    using namespace std::chrono;
    const auto since_epoch = system_clock::now().time_since_epoch();
    const auto into_second = since_epoch - duration_cast<seconds>(since_epoch);
    return nanoseconds(seconds(1)) - duration_cast<nanoseconds>(into_second) + milliseconds(1);
}

}  // namespace

pkt::MasterRegistration master_registration(const Server& server, uint16_t port) {
    pkt::MasterRegistration r;
    r.slots = MAX_PLAYERS;
    r.port = port;
    r.server_name.value = server.config.server_name;
    r.game_mode.value = server.match.game_mode_name;
    r.map_name.value = server.match.map_name;
    return r;
}

std::optional<ENetAddress> master_resolve(const std::string& host, uint16_t port) {
    ENetAddress address{};
    address.port = port;
    if (enet_address_set_host_ip(&address, host.c_str()) == 0) return address;
    if (enet_address_set_host(&address, host.c_str()) == 0) return address;
    log_failure("Failed to resolve master server address %s", host.c_str());
    return std::nullopt;
}

void master_connect(Server& server) {
    // Every connection gets a fresh host; the old one goes without a word.
    server.master.peer = nullptr;
    server.master.host.reset();
    EnetHostPtr host(enet_host_create(nullptr, MASTER_PEERS, MASTER_HOST_CHANNELS, 0, 0));
    if (!host) {
        log_error(stderr, "An error occurred while trying to create an ENet client host!\n");
        return;
    }
    enet_host_compress_with_range_coder(host.get());
    log_status("Connecting to master server");
    ENetPeer* peer = server.master.address ? enet_host_connect(host.get(), &*server.master.address,
                                                               MASTER_CONNECT_CHANNELS, MASTER_CONNECT_DATA)
                                           : nullptr;
    server.master.host = std::move(host);
    if (!peer) {
        log_error(stderr, "ERROR: failed to create client\n");
        return;
    }
    server.master.peer = peer;
    // The request leaves now. Waiting here for the answer would hold the
    // caller (the loop, a command) for as long as the master takes.
    enet_host_flush(server.master.host.get());
}

MasterService master_service(Server& server) {
    if (!server.master.host) return MasterService::Kept;  // none could be created: off in effect
    // A host without a peer could not connect (an address that did not
    // resolve): it is retried like a lost connection.
    bool lost = !server.master.peer;
    ENetEvent event;
    for (int i = 0; !lost && i < MAX_EVENTS_PER_SERVICE; ++i) {
        const int result = enet_host_service(server.master.host.get(), &event, 0);
        if (result < 0) lost = true;
        if (result <= 0) break;
        switch (event.type) {
            case ENET_EVENT_TYPE_CONNECT:
                on_connected(server);
                break;
            case ENET_EVENT_TYPE_RECEIVE:
                enet_packet_destroy(event.packet);  // what the master says is not used
                break;
            case ENET_EVENT_TYPE_DISCONNECT:
                // The master ended the connection, or it timed out (also a
                // connect that was never answered): either way it is gone,
                // and only a new connection registers the server again.
                lost = true;
                break;
            case ENET_EVENT_TYPE_NONE:
                break;
        }
    }
    if (!lost) return MasterService::Kept;
    log_warning("Connection to master server lost. Waiting %u seconds to reconnect...",
                server.master.reconnect_delay_s);
    // Reports during the wait are skipped rather than queued on a dead host.
    server.master.peer = nullptr;
    server.master.host.reset();
    return MasterService::Lost;
}

void master_report_count(Server& server) {
    if (server.master.enabled != 1 || !server.master.peer) return;
    uint8_t count = 0;
    server.players.for_each([&](Player& p) { count += p.in_game(); });
    server.players_in_game = count;
    send_to_master(server, build_message(pkt::MasterPlayerCount{count}));
}

bool StopSignal::wait_for(std::chrono::nanoseconds duration) {
    std::unique_lock<std::mutex> guard(mutex_);
    return !changed_.wait_for(guard, duration, [&] { return stopped_; });
}

void StopSignal::stop() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopped_ = true;
    }
    changed_.notify_all();
}

bool master_wait_and_reconnect(Server& server, StopSignal& stop) {
    using namespace std::chrono;
    // The game goes on meanwhile: the wait holds no lock.
    const auto deadline = steady_clock::now() + seconds(server.master.reconnect_delay_s);
    for (auto now = steady_clock::now(); now < deadline; now = steady_clock::now()) {
        const nanoseconds slice = std::min<nanoseconds>(deadline - now, seconds(1));
        if (!server.running || !stop.wait_for(slice)) return false;
    }
    if (!server.running) return false;
    // The name may point elsewhere by now; the lookup is outside the lock too.
    // The name itself is a setting, copied under the lock like every one.
    std::string host_name;
    uint16_t port = 0;
    {
        std::lock_guard<std::mutex> guard(server.lock);
        host_name = server.config.master_host_name;
        port = server.config.master_port;
    }
    std::optional<ENetAddress> address = master_resolve(host_name, port);
    std::lock_guard<std::mutex> guard(server.lock);
    if (address) server.master.address = address;
    // /master may have switched registration off meanwhile, or on again with
    // a fresh connection of its own.
    if (server.master.enabled == 1 && !server.master.host) master_connect(server);
    server.master.last_service = server.now_s();
    return true;
}

void master_keepalive_thread(Server& server, StopSignal& stop) {
    while (server.running && stop.wait_for(until_next_second())) {
        if (!server.running) break;
        MasterService result = MasterService::Kept;
        {
            std::lock_guard<std::mutex> guard(server.lock);
            const int64_t now = server.now_s();
            if (server.master.enabled != 1 || now == server.master.last_service) continue;
            result = master_service(server);
            server.master.last_service = now;
        }
        if (result == MasterService::Lost && !master_wait_and_reconnect(server, stop)) break;
    }
    std::lock_guard<std::mutex> guard(server.lock);
    server.master.peer = nullptr;
    server.master.host.reset();
}

MasterKeepalive::MasterKeepalive(Server& server)
    : thread_(master_keepalive_thread, std::ref(server), std::ref(signal_)) {}

MasterKeepalive::~MasterKeepalive() { stop(); }

void MasterKeepalive::stop() {
    signal_.stop();
    if (thread_.joinable()) thread_.join();
}

uint32_t master_reconnect_delay(const char* text) {
    if (!text || !*text) return MASTER_RECONNECT_DELAY_S;
    uint32_t seconds = 0;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9') return MASTER_RECONNECT_DELAY_S;
        seconds = seconds * 10 + uint32_t(*c - '0');
        if (seconds > MAX_RECONNECT_DELAY_S) return MASTER_RECONNECT_DELAY_S;
    }
    return seconds;
}

void cmd_master(Server& server, CommandCall& call) {
    if (server.master.enabled == 1) {
        server.master.enabled = 0;
        // Dropped without a disconnect: the host goes with its peer.
        server.master.peer = nullptr;
        server.master.host.reset();
        send_reply(server, call.player, call.from_console, "Disabling master connection");
    } else {
        server.master.enabled = 1;
        master_connect(server);
        send_reply(server, call.player, call.from_console, "Enabling master connection");
    }
}
