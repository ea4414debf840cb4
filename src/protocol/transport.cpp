#include "protocol/transport.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <dlfcn.h>
#include <enet/time.h>
#include "protocol/range_coder.h"

namespace {

// What an ENet packet made by make_enet_packet holds on to.
struct PacketHold {
    std::shared_ptr<const std::vector<uint8_t>> bytes;
    Backlog* account;
    size_t size;
};

// ENet calls this when the last queued copy of a packet is gone; it drops the
// packet's hold on the shared bytes and takes it off its peer's backlog.
void release_shared_bytes(ENetPacket* packet) {
    auto* hold = static_cast<PacketHold*>(packet->userData);
    packet->userData = nullptr;
    if (hold->account) {
        hold->account->packets--;
        hold->account->bytes -= hold->size;
    }
    delete hold;
}

// Stands in for the data of an empty packet: ENet's compressor reads through
// the data pointer even when there are no bytes.
const uint8_t EMPTY_PACKET_DATA = 0;

// The transport whose service() is running on this thread: the host queues
// acknowledgements for it while receiving.
thread_local EnetTransport* servicing = nullptr;

}  // namespace

// The host queues every acknowledgement it owes through this library
// function, and calls it through the dynamic linker, so the program's own
// definition takes the calls: it has the library's queue it, then lets the
// transport being serviced take it off the peer's list. Sending them is
// left to the host as before (the same commands, later, in the datagram of
// the next release).
extern "C" ENetAcknowledgement* enet_peer_queue_acknowledgement(ENetPeer* peer, const ENetProtocol* command,
                                                                enet_uint16 sent_time) {
    using Queue = ENetAcknowledgement* (*)(ENetPeer*, const ENetProtocol*, enet_uint16);
    static const auto library = reinterpret_cast<Queue>(dlsym(RTLD_NEXT, "enet_peer_queue_acknowledgement"));
    if (!library) {
        // Without it no reliable command could ever be acknowledged.
        std::fputs("enet_peer_queue_acknowledgement: the transport library's own is not found\n", stderr);
        std::abort();
    }
    ENetAcknowledgement* acknowledgement = library(peer, command, sent_time);
    if (acknowledgement && servicing) servicing->hold_acknowledgement(peer, acknowledgement);
    return acknowledgement;
}

EnetPacketPtr make_enet_packet(const OutPacket& packet, Backlog* account) {
    enet_uint32 flags = packet.reliable() ? ENET_PACKET_FLAG_RELIABLE : 0;
    const uint8_t* data = packet.size() ? packet.data() : &EMPTY_PACKET_DATA;
    ENetPacket* p = enet_packet_create(data, packet.size(), flags | ENET_PACKET_FLAG_NO_ALLOCATE);
    if (!p) return nullptr;
    p->userData = new PacketHold{packet.shared(), account, packet.size()};
    p->freeCallback = release_shared_bytes;
    if (account) {
        account->packets++;
        account->bytes += packet.size();
    }
    return EnetPacketPtr(p);
}

EnetTransport::EnetTransport(EnetHostPtr host)
    : backlogs_(host ? host->peerCount : 0),
      host_(std::move(host)),
      held_(backlogs_.size()),
      held_acks_(backlogs_.size()) {}

ptrdiff_t EnetTransport::slot(const ENetPeer* peer) const {
    if (!host_ || !peer) return -1;
    // Compared as addresses: a pointer from elsewhere is no slot of this host.
    const uintptr_t first = reinterpret_cast<uintptr_t>(host_->peers);
    const uintptr_t at = reinterpret_cast<uintptr_t>(peer);
    if (at < first || (at - first) % sizeof(ENetPeer) != 0) return -1;
    const size_t index = (at - first) / sizeof(ENetPeer);
    return index < host_->peerCount ? ptrdiff_t(index) : -1;
}

void EnetTransport::forget_gone(size_t i) const {
    const ENetPeer& peer = host_->peers[i];
    std::erase_if(held_[i], [&](const Held& h) {
        return peer.state == ENET_PEER_STATE_DISCONNECTED || h.connect_id != peer.connectID;
    });
}

Backlog EnetTransport::backlog(ENetPeer* peer) const {
    const ptrdiff_t i = slot(peer);
    if (i < 0) return Backlog{};
    forget_gone(size_t(i));
    return backlogs_[size_t(i)];
}

bool EnetTransport::send(ENetPeer* peer, uint8_t channel, const OutPacket& packet) {
    if (!peer) return false;
    const ptrdiff_t i = slot(peer);
    EnetPacketPtr p = make_enet_packet(packet, i < 0 ? nullptr : &backlogs_[size_t(i)]);
    if (!p) return false;
    if (i >= 0) {
        // Refused now for what the host would refuse at the release, so the
        // caller still learns of it.
        if (peer->state != ENET_PEER_STATE_CONNECTED || channel >= peer->channelCount ||
            p->dataLength > host_->maximumPacketSize)
            return false;
        held_[size_t(i)].push_back(Held{channel, peer->connectID, std::move(p)});
        return true;
    }
    if (enet_peer_send(peer, channel, p.get()) < 0) return false;  // destroyed by the deleter
    p.release();                                                   // now owned by the peer's queue
    return true;
}

int EnetTransport::service(ENetEvent& event) {
    if (!host_) return 0;
    EnetTransport* const outer = std::exchange(servicing, this);
    const int result = enet_host_service(host_.get(), &event, 0);
    servicing = outer;
    return result;
}

void EnetTransport::hold_acknowledgement(ENetPeer* peer, ENetAcknowledgement* acknowledgement) {
    // One for a disconnect (or owed by a peer in any other state) goes at
    // once: the host moves the peer on when it is sent.
    if (peer->state != ENET_PEER_STATE_CONNECTED ||
        (acknowledgement->command.header.command & ENET_PROTOCOL_COMMAND_MASK) == ENET_PROTOCOL_COMMAND_DISCONNECT)
        return;
    const ptrdiff_t i = slot(peer);
    if (i < 0) return;
    HeldAcknowledgements& held = held_acks_[size_t(i)];
    if (held.connect_id != peer->connectID) held.list.clear();
    if (held.list.empty()) {
        held.connect_id = peer->connectID;
        held.since_ms = host_->serviceTime;
    }
    enet_list_remove(&acknowledgement->acknowledgementList);
    held.list.emplace_back(acknowledgement);
}

void EnetTransport::release_acknowledgements(size_t i) {
    HeldAcknowledgements& held = held_acks_[i];
    if (held.list.empty()) return;
    ENetPeer& peer = host_->peers[i];
    const bool owed = held.connect_id == peer.connectID && peer.state != ENET_PEER_STATE_DISCONNECTED &&
                      peer.state != ENET_PEER_STATE_ZOMBIE;
    if (owed)
        for (AcknowledgementPtr& a : held.list)
            enet_list_insert(enet_list_end(&peer.acknowledgements), &a.release()->acknowledgementList);
    held.list.clear();
}

size_t EnetTransport::held_acknowledgements(const ENetPeer* peer) const {
    const ptrdiff_t i = slot(peer);
    return i < 0 ? 0 : held_acks_[size_t(i)].list.size();
}

void EnetTransport::release_overdue(uint32_t max_wait_ms) {
    if (!host_) return;
    const enet_uint32 now = enet_time_get();
    for (size_t i = 0; i < held_acks_.size(); ++i)
        if (!held_acks_[i].list.empty() && ENET_TIME_DIFFERENCE(now, held_acks_[i].since_ms) >= max_wait_ms)
            release(&host_->peers[i]);
}

int64_t EnetTransport::overdue_in_ms(uint32_t max_wait_ms) const {
    if (!host_) return -1;
    const enet_uint32 now = enet_time_get();
    int64_t due = -1;
    for (const HeldAcknowledgements& held : held_acks_) {
        if (held.list.empty()) continue;
        const uint32_t waited = ENET_TIME_DIFFERENCE(now, held.since_ms);
        const int64_t in = waited >= max_wait_ms ? 0 : int64_t(max_wait_ms - waited);
        if (due < 0 || in < due) due = in;
    }
    return due;
}

void EnetTransport::release(ENetPeer* peer) {
    const ptrdiff_t i = slot(peer);
    if (i < 0) return;
    release_acknowledgements(size_t(i));
    forget_gone(size_t(i));
    std::vector<Held>& held = held_[size_t(i)];
    for (Held& h : held)
        // One the host refuses after all is dropped.
        if (enet_peer_send(peer, h.channel, h.packet.get()) == 0) h.packet.release();
    held.clear();
}

void EnetTransport::release_packets(ENetPeer* peer) {
    const ptrdiff_t i = slot(peer);
    if (i < 0) return;
    forget_gone(size_t(i));
    if (!held_[size_t(i)].empty()) release(peer);
}

void EnetTransport::release_all() {
    for (size_t i = 0; i < held_.size(); ++i) release(&host_->peers[i]);
}

void EnetTransport::disconnect(ENetPeer* peer, uint32_t reason) {
    // What was sent before the disconnect still goes ahead of it.
    release(peer);
    if (peer) enet_peer_disconnect(peer, reason);
}

void EnetTransport::disconnect_now(ENetPeer* peer, uint32_t reason) {
    // Dropped with the connection, as the host drops what it has queued.
    const ptrdiff_t i = slot(peer);
    if (i >= 0) {
        held_[size_t(i)].clear();
        held_acks_[size_t(i)].list.clear();
    }
    if (peer) enet_peer_disconnect_now(peer, reason);
}

bool EnetTransport::send_raw(const ENetAddress& to, const uint8_t* data, size_t length) {
    ENetBuffer buf;
    buf.data = const_cast<uint8_t*>(data);
    buf.dataLength = length;
    return enet_socket_send(host_->socket, &to, &buf, 1) >= 0;
}

namespace {

bool all_disconnected(const ENetHost* host) {
    for (size_t i = 0; i < host->peerCount; ++i)
        if (host->peers[i].state != ENET_PEER_STATE_DISCONNECTED) return false;
    return true;
}

}  // namespace

int64_t host_next_due_ms(const ENetHost* host) {
    if (!host) return -1;
    if (!enet_list_empty(&host->dispatchQueue)) return 0;
    const enet_uint32 now = enet_time_get();
    int64_t due = -1;
    // A timer already past is the host's to serve in the next service; it
    // is looked at a millisecond on, so that one the host leaves as it is
    // (a ping to a peer still connecting) cannot keep the loop spinning.
    auto at = [&](enet_uint32 when) {
        const int64_t in = ENET_TIME_LESS(when, now) ? 1 : std::max<int64_t>(1, enet_uint32(when - now));
        if (due < 0 || in < due) due = in;
    };
    for (size_t i = 0; i < host->peerCount; ++i) {
        const ENetPeer& peer = host->peers[i];
        if (peer.state == ENET_PEER_STATE_DISCONNECTED) continue;
        if (peer.state == ENET_PEER_STATE_ZOMBIE || !enet_list_empty(&peer.acknowledgements)) return 0;
        // Held back by the window or the throttle: looked at again soon, as
        // an acknowledgement may not come to open it.
        if (!enet_list_empty(&peer.outgoingCommands)) at(now + 1);
        if (!enet_list_empty(&peer.sentReliableCommands))
            at(peer.nextTimeout);
        else
            at(peer.lastReceiveTime + peer.pingInterval);
    }
    return due;
}

void close_peers(ENetHost* host, uint32_t reason, uint32_t wait_ms) {
    if (!host) return;
    host->intercept = nullptr;
    for (size_t i = 0; i < host->peerCount; ++i)
        if (host->peers[i].state != ENET_PEER_STATE_DISCONNECTED) enet_peer_disconnect(&host->peers[i], reason);
    enet_host_flush(host);
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    while (!all_disconnected(host)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        ENetEvent event;
        const int r = enet_host_service(host, &event, enet_uint32(left));
        if (r < 0) break;
        if (r > 0 && event.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(event.packet);
    }
}

// ---------------------------------------------------------------------------
// Datagram compression

namespace {

// Datagrams shorter than this always go to the range coder: it is quick on
// them, and so few bytes say little about how they are spread.
constexpr size_t CHECKED_FROM = 512;
// The share of its size that a datagram's bytes must carry, taken one by one,
// for it to skip the coder: 7.2 bits of every 8. Fragments of the compressed
// default world carry 7.4 to 7.85 and the coder shrinks none of them; a
// world update full of moving players carries about 6.4, and the coder takes
// an eighth off it.
constexpr double INCOMPRESSIBLE_SHARE = 0.90;

// n * log2(n) for every count a datagram can reach.
const std::array<float, ENET_PROTOCOL_MAXIMUM_MTU + 1>& n_log_n() {
    static const auto table = [] {
        std::array<float, ENET_PROTOCOL_MAXIMUM_MTU + 1> t{};
        for (size_t n = 2; n < t.size(); ++n) t[n] = float(double(n) * std::log2(double(n)));
        return t;
    }();
    return table;
}

struct DatagramCompressor {
    void* range_coder = nullptr;  // ENet's, for what comes in
    RangeEncoder encoder;         // the same bytes as ENet's encoder, sooner
    bool outgoing = true;         // false: every datagram goes out as it is
    ~DatagramCompressor() {
        if (range_coder) enet_range_coder_destroy(range_coder);
    }
};

size_t ENET_CALLBACK compress_datagram(void* context, const ENetBuffer* buffers, size_t count, size_t in_limit,
                                       enet_uint8* out, size_t out_limit) {
    auto* c = static_cast<DatagramCompressor*>(context);
    // 0: sent as it is, marked uncompressed.
    if (!c->outgoing || !datagram_may_shrink(buffers, count, in_limit)) return 0;
    return c->encoder.compress(buffers, count, in_limit, out, out_limit);
}

size_t ENET_CALLBACK decompress_datagram(void* context, const enet_uint8* in, size_t in_limit, enet_uint8* out,
                                         size_t out_limit) {
    auto* c = static_cast<DatagramCompressor*>(context);
    return enet_range_coder_decompress(c->range_coder, in, in_limit, out, out_limit);
}

void ENET_CALLBACK destroy_compressor(void* context) { delete static_cast<DatagramCompressor*>(context); }

}  // namespace

bool datagram_may_shrink(const ENetBuffer* buffers, size_t count, size_t length) {
    if (length < CHECKED_FROM || length >= n_log_n().size()) return true;
    std::array<uint32_t, 256> seen{};
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        const auto* p = static_cast<const uint8_t*>(buffers[i].data);
        for (size_t j = 0; j < buffers[i].dataLength; ++j) seen[p[j]]++;
        total += buffers[i].dataLength;
    }
    if (total < CHECKED_FROM || total >= n_log_n().size()) return true;
    // The order-0 entropy in bits: N log2 N - sum of c log2 c.
    const auto& table = n_log_n();
    double bits = table[total];
    for (uint32_t c : seen) bits -= table[c];
    return bits < INCOMPRESSIBLE_SHARE * 8.0 * double(total);
}

bool use_datagram_compression(ENetHost* host, bool outgoing) {
    auto context = std::make_unique<DatagramCompressor>();
    context->outgoing = outgoing;
    context->range_coder = enet_range_coder_create();
    if (!context->range_coder) return false;
    ENetCompressor compressor{};
    compressor.context = context.get();
    compressor.compress = compress_datagram;
    compressor.decompress = decompress_datagram;
    compressor.destroy = destroy_compressor;
    enet_host_compress(host, &compressor);
    context.release();  // the host owns it now and destroys it through destroy_compressor
    return true;
}
