/*
 * Drives one ENet connection from the caller's own thread and keeps a log of the packets that
 * arrive. The waits, connect and complete_join loop over service(), which pumps the host and hands
 * its events to record(); record() updates the connection state and appends to received_ and its
 * parallel taken_. wait_index() marks a packet as taken, so each match is handed out once, while
 * count() and latest() ignore the marks. begin_connect() has to succeed before anything can be
 * sent, and complete_join() expects an established connection. UdpProbe stands apart, with a plain
 * datagram socket that bypasses ENet.
 */
#include "client/game_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "client/map_transfer.h"

namespace {

using Clock = std::chrono::steady_clock;

// call_once lets clients be constructed from several threads, and the cleanup is registered only
// if initialisation succeeded.
void initialise_enet_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (enet_initialize() == 0) std::atexit(enet_deinitialize);
    });
}

uint32_t remaining_ms(Clock::time_point deadline) {
    // The signed count matters once the deadline has passed: -5 ms cast straight to uint32_t would
    // be a wait of 4294967291 ms. Less than a millisecond left truncates to 0, which makes
    // service() poll without blocking.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? uint32_t(left) : 0;
}

}  // namespace

GameClient::GameClient(const char* bind_ip) {
    initialise_enet_once();
    ENetAddress local{};
    ENetAddress* bind = nullptr;
    if (bind_ip) {
        enet_address_set_host_ip(&local, bind_ip);
        local.port = 0;
        bind = &local;
    }
    // One peer slot and two channels; the zeros leave bandwidth unlimited. With bind_ip the port
    // is 0, so the system picks a free one and several clients can share an address.
    host_.reset(enet_host_create(bind, 1, 2, 0, 0));
    // Both ends must use the same compressor, or neither can read the other's compressed
    // datagrams.
    if (host_) enet_host_compress_with_range_coder(host_.get());
}

// The body runs before host_ is destroyed, which matters because peer_ points into memory the host
// owns.
GameClient::~GameClient() {
    // Also a connection still being set up, so the server frees its slot at once.
    if (peer_) enet_peer_disconnect_now(peer_, 0);
    if (host_) enet_host_flush(host_.get());
}

bool GameClient::begin_connect(const std::string& host, uint16_t port, uint32_t connect_data) {
    // A non-null peer_ means the single slot is in use, whether connected, still connecting or
    // disconnecting.
    if (!host_ || peer_) return false;
    ENetAddress address{};
    if (enet_address_set_host(&address, host.c_str()) != 0) return false;
    address.port = port;
    peer_ = enet_host_connect(host_.get(), &address, 2, connect_data);
    if (!peer_) return false;
    connected_ = false;
    // A reason left from an earlier connection would end the loop in connect() before the new
    // attempt was answered.
    disconnect_reason_.reset();
    enet_host_flush(host_.get());
    return true;
}

bool GameClient::connect(uint16_t port, uint32_t connect_data, Duration timeout) {
    if (!begin_connect("127.0.0.1", port, connect_data)) return false;
    auto deadline = Clock::now() + timeout;
    // Ends on either answer, or at the deadline. The deadline is tested after service(), so even a
    // zero timeout pumps the host once.
    while (!connected_ && !disconnect_reason_) {
        service(std::min<uint32_t>(remaining_ms(deadline), 50));
        if (Clock::now() >= deadline) break;
    }
    return connected_;
}

bool GameClient::send_bytes(const std::vector<uint8_t>& bytes, bool reliable, uint8_t channel) {
    if (!peer_ || !connected_) return false;
    enet_uint32 flags = reliable ? ENET_PACKET_FLAG_RELIABLE : 0;
    // ENet's range coder reads through the data pointer even when there are no
    // bytes, and a copied empty packet has none: an empty one gets a byte of
    // its own to point at.
    static const uint8_t no_bytes = 0;
    EnetPacketPtr packet(bytes.empty() ? enet_packet_create(&no_bytes, 0, flags | ENET_PACKET_FLAG_NO_ALLOCATE)
                                       : enet_packet_create(bytes.data(), bytes.size(), flags));
    // ENet takes ownership only when the send succeeds; on failure the smart pointer still holds
    // the packet and destroys it.
    if (!packet || enet_peer_send(peer_, channel, packet.get()) < 0) return false;
    packet.release();  // the peer's queue owns it now
    enet_host_flush(host_.get());
    return true;
}

void GameClient::record(const ENetEvent& event) {
    switch (event.type) {
        case ENET_EVENT_TYPE_CONNECT:
            connected_ = true;
            break;
        case ENET_EVENT_TYPE_DISCONNECT:
            connected_ = false;
            // The reason may be 0, so callers test whether the optional is set and not its value.
            disconnect_reason_ = event.data;
            // ENet has already reset the peer when it reports this event; clearing the pointer
            // also lets begin_connect() run again.
            peer_ = nullptr;
            break;
        case ENET_EVENT_TYPE_RECEIVE: {
            // Owns the packet from here on, so it is destroyed at the end of the case, after its
            // bytes have been copied.
            EnetPacketPtr packet(event.packet);
            Received r;
            r.channel = event.channelID;
            r.reliable = (packet->flags & ENET_PACKET_FLAG_RELIABLE) != 0;
            r.bytes.assign(packet->data, packet->data + packet->dataLength);
            r.at = Clock::now();
            received_.push_back(std::move(r));
            // Must accompany each push to received_, since wait_index() uses one index for both
            // vectors.
            taken_.push_back(false);
            break;
        }
        case ENET_EVENT_TYPE_NONE:
            break;
    }
}

void GameClient::service(uint32_t timeout_ms) {
    if (!host_) return;
    ENetEvent event;
    uint32_t wait = timeout_ms;
    // Bounded: at most this many events per call, so a flood cannot hold a test.
    for (int i = 0; i < 100000; ++i) {
        int rc = enet_host_service(host_.get(), &event, wait);
        // 0 means nothing more is waiting and a negative value is a host error; both just end the
        // pump.
        if (rc <= 0) break;
        record(event);
        // Only the first event may block; later rounds drain what is already there.
        wait = 0;
    }
}

// Scans before it checks the clock, so a packet already logged is found even with a zero timeout,
// and one brought by the last service() is not missed. It returns an index because later packets
// can reallocate received_.
std::optional<size_t> GameClient::wait_index(uint8_t packet_id, Duration timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        for (size_t i = 0; i < received_.size(); ++i) {
            if (taken_[i] || received_[i].id() != packet_id) continue;
            taken_[i] = true;
            return i;
        }
        if (Clock::now() >= deadline) return std::nullopt;
        service(std::min<uint32_t>(remaining_ms(deadline), 20));
    }
}

std::optional<GameClient::Received> GameClient::wait_for(uint8_t packet_id, Duration timeout) {
    auto i = wait_index(packet_id, timeout);
    if (!i) return std::nullopt;
    return received_[*i];
}

std::optional<uint32_t> GameClient::wait_disconnect(Duration timeout) {
    auto deadline = Clock::now() + timeout;
    while (!disconnect_reason_ && Clock::now() < deadline) service(std::min<uint32_t>(remaining_ms(deadline), 20));
    return disconnect_reason_;
}

// connected_ and peer_ stay as they are until record() sees the disconnect event.
void GameClient::begin_disconnect() {
    if (!peer_ || !connected_) return;
    enet_peer_disconnect(peer_, 0);
    enet_host_flush(host_.get());
}

void GameClient::disconnect(Duration timeout) {
    if (!peer_ || !connected_) return;
    enet_peer_disconnect(peer_, 0);
    wait_disconnect(timeout);
    if (peer_) {
        // No confirmation came in time. A reset drops the peer without producing an event, so the
        // fields record() would have changed are cleared here and disconnect_reason_ stays empty.
        enet_peer_reset(peer_);
        peer_ = nullptr;
        connected_ = false;
    }
}

size_t GameClient::count(uint8_t packet_id) const {
    size_t n = 0;
    for (auto& r : received_) n += r.id() == packet_id;
    return n;
}

// The pointer leads into received_, so it is valid only until a packet is added or the log is
// cleared.
const GameClient::Received* GameClient::latest(uint8_t packet_id) const {
    for (auto it = received_.rbegin(); it != received_.rend(); ++it)
        if (it->id() == packet_id) return &*it;
    return nullptr;
}

std::optional<Vector3f> GameClient::world_position(uint8_t player_id) const {
    const Received* update = latest(pkt::ID_WORLD_UPDATE);
    if (!update) return std::nullopt;
    const pkt::WorldUpdate w = decode_packet<pkt::WorldUpdate>(update->bytes);
    if (player_id >= w.entries.size()) return std::nullopt;
    return w.entries[player_id].position;
}

void GameClient::clear_received() {
    received_.clear();
    taken_.clear();
}

std::vector<GameClient::Received> GameClient::take_received() {
    std::vector<Received> out;
    out.swap(received_);
    // Leftover flags would be paired with the next packets to arrive and could hide them from
    // wait_index().
    taken_.clear();
    return out;
}

int GameClient::socket_fd() const { return host_ ? int(host_->socket) : -1; }

GameClient::Traffic GameClient::traffic() const {
    Traffic t;
    if (!host_) return t;
    t.packets_sent = host_->totalSentPackets;
    t.bytes_sent = host_->totalSentData;
    t.packets_received = host_->totalReceivedPackets;
    t.bytes_received = host_->totalReceivedData;
    return t;
}

GameClient::JoinResult GameClient::complete_join(const JoinOptions& options) {
    JoinResult result;
    // One deadline spans the whole exchange, including the wait for MapStart.
    auto deadline = Clock::now() + options.timeout;
    auto fail = [&](std::string why) {
        result.error = std::move(why);
        return result;
    };
    auto start = wait_index(pkt::ID_MAP_START, options.timeout);
    if (!start) return fail("no MapStart");
    result.announced_size = decode_packet<pkt::MapStart>(received_[*start].bytes).size;

    // Everything after MapStart arrives in order on the reliable channel:
    // the chunks, the version request, the players already in, the state.
    std::vector<uint8_t> compressed;
    // An index and not an iterator, since service() below may reallocate received_.
    size_t next = *start + 1;
    bool have_state = false;
    while (!have_state) {
        while (next < received_.size() && !have_state) {
            const Received& r = received_[next];
            switch (r.id()) {
                case pkt::ID_MAP_CHUNK:
                    // Skips the id byte: a 1025-byte packet adds 1024 bytes to the stream.
                    compressed.insert(compressed.end(), r.bytes.begin() + 1, r.bytes.end());
                    result.chunk_count++;
                    taken_[next] = true;
                    break;
                case pkt::ID_VERSION_REQUEST: {
                    result.version_requested = true;
                    taken_[next] = true;
                    pkt::VersionResponse v;
                    v.client_id = options.client_id;
                    v.major = options.version[0];
                    v.minor = options.version[1];
                    v.revision = options.version[2];
                    v.os.value = options.os;
                    send(v);
                    break;
                }
                case pkt::ID_STATE_DATA:
                    result.state = decode_packet<pkt::StateData>(r.bytes);
                    result.player_id = result.state.player_id;
                    taken_[next] = true;
                    have_state = true;
                    break;
                default:
                    break;  // ExistingPlayer and the rest stay for the caller
            }
            ++next;
        }
        if (have_state) break;
        // Reached only after the logged packets have been read, so StateData that arrived just
        // before a disconnect still counts.
        if (!connected_) return fail("disconnected during the join");
        if (Clock::now() >= deadline) return fail("no StateData in time");
        service(std::min<uint32_t>(remaining_ms(deadline), 20));
    }

    // The announced size is that of the compressed stream, so it is compared before inflating.
    if (compressed.size() != result.announced_size)
        return fail("chunks hold " + std::to_string(compressed.size()) + " bytes, MapStart announced " +
                    std::to_string(result.announced_size));
    // inflate_map() writes result.error itself, hence the plain return.
    if (!compressed.empty() && !inflate_map(compressed, result.vxl, result.error)) return result;
    if (options.decode_map && !result.vxl.empty()) {
        // A failed decode leaves map empty but does not stop the join, so ok alone does not prove
        // there is a map.
        result.map = decode_map(result.vxl, options.map_x, options.map_y, options.map_z);
    }

    pkt::JoinRequest join;
    join.player_id = result.player_id;
    join.team = options.team;
    join.weapon = options.weapon;
    join.name.value = options.name;
    if (!send(join)) return fail("join request not sent");
    // Means the request was queued for sending, not that the server has accepted the player.
    result.ok = true;
    return result;
}

UdpProbe::UdpProbe() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = 0;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        close(fd_);
        // Marks the probe unusable: send() and receive() then fail, and the destructor does not
        // close the descriptor twice.
        fd_ = -1;
    }
}

UdpProbe::~UdpProbe() {
    if (fd_ >= 0) close(fd_);
}

bool UdpProbe::send(uint16_t port, const std::string& bytes) {
    if (fd_ < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           ssize_t(bytes.size());
}

std::optional<std::string> UdpProbe::receive(std::chrono::milliseconds timeout) {
    if (fd_ < 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, int(timeout.count())) <= 0) return std::nullopt;
    char buffer[4096];
    ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    // An empty datagram gives an empty string, distinct from the nullopt of a timeout or error.
    // Anything past 4096 bytes is cut off.
    return std::string(buffer, size_t(n));
}

std::optional<std::string> udp_query(uint16_t port, const std::string& bytes, std::chrono::milliseconds timeout) {
    UdpProbe probe;
    if (!probe.send(port, bytes)) return std::nullopt;
    return probe.receive(timeout);
}
