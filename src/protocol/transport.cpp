#include "protocol/transport.h"

#include <chrono>

namespace {

// ENet calls this when the last queued copy of a packet is gone; it drops the
// packet's hold on the shared bytes.
void release_shared_bytes(ENetPacket* packet) {
    delete static_cast<std::shared_ptr<const std::vector<uint8_t>>*>(packet->userData);
    packet->userData = nullptr;
}

}  // namespace

EnetPacketPtr make_enet_packet(const OutPacket& packet) {
    enet_uint32 flags = packet.reliable() ? ENET_PACKET_FLAG_RELIABLE : 0;
    if (packet.size() == 0) return EnetPacketPtr(enet_packet_create(nullptr, 0, flags));
    ENetPacket* p = enet_packet_create(packet.data(), packet.size(), flags | ENET_PACKET_FLAG_NO_ALLOCATE);
    if (!p) return nullptr;
    p->userData = new std::shared_ptr<const std::vector<uint8_t>>(packet.shared());
    p->freeCallback = release_shared_bytes;
    return EnetPacketPtr(p);
}

bool EnetTransport::send(ENetPeer* peer, uint8_t channel, const OutPacket& packet) {
    if (!peer) return false;
    EnetPacketPtr p = make_enet_packet(packet);
    if (!p) return false;
    if (enet_peer_send(peer, channel, p.get()) < 0) return false;  // destroyed by the deleter
    p.release();                                                   // now owned by the peer's queue
    return true;
}

void EnetTransport::disconnect(ENetPeer* peer, uint32_t reason) {
    if (peer) enet_peer_disconnect(peer, reason);
}

void EnetTransport::disconnect_now(ENetPeer* peer, uint32_t reason) {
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
