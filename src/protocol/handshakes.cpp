#include "protocol/handshakes.h"

#include <enet/protocol.h>

#include <array>
#include <cstring>

namespace {

// On the serving side, a handshake is pending from the connect request until
// the client acknowledges the answer.
bool pending(const ENetPeer& peer) { return peer.state == ENET_PEER_STATE_ACKNOWLEDGING_CONNECT; }

// The host has taken the client's acknowledgement: the handshake finished.
bool established(const ENetPeer& peer) {
    return peer.state == ENET_PEER_STATE_CONNECTION_SUCCEEDED || peer.state == ENET_PEER_STATE_CONNECTED ||
           peer.state == ENET_PEER_STATE_DISCONNECT_LATER;
}

// The first command of a datagram decides whether it opens a connection:
// the host handles nothing else from a sender without a slot.
std::optional<ConnectRequest> first_command_connect(const uint8_t* commands, size_t length) {
    if (length < sizeof(ENetProtocolCommandHeader) ||
        (commands[0] & ENET_PROTOCOL_COMMAND_MASK) != ENET_PROTOCOL_COMMAND_CONNECT)
        return std::nullopt;
    ConnectRequest request;
    // A request too short to hold its connect id is dropped by the host; as a
    // request it still counts, so that it frees no slot as a resend would.
    if (length >= sizeof(ENetProtocolConnect)) {
        ENetProtocolConnect connect;
        std::memcpy(&connect, commands, sizeof connect);
        request.connect_id = connect.connectID;
    }
    return request;
}

}  // namespace

std::optional<ConnectRequest> connect_request(const ENetHost& host) {
    const uint8_t* data = host.receivedData;
    const size_t length = host.receivedDataLength;
    if (!data || length < 2) return std::nullopt;
    const uint16_t field = uint16_t((data[0] << 8) | data[1]);
    const uint16_t peer_id = field & ~(ENET_PROTOCOL_HEADER_FLAG_MASK | ENET_PROTOCOL_HEADER_SESSION_MASK);
    // Only a datagram addressed to no peer can open a connection.
    if (peer_id != ENET_PROTOCOL_MAXIMUM_PEER_ID) return std::nullopt;
    size_t header = (field & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME) ? sizeof(ENetProtocolHeader) : 2;
    if (host.checksum) header += sizeof(enet_uint32);
    if (length <= header) return std::nullopt;
    if (!(field & ENET_PROTOCOL_HEADER_FLAG_COMPRESSED)) return first_command_connect(data + header, length - header);
    if (!host.compressor.context || !host.compressor.decompress) return std::nullopt;  // the host drops it too
    std::array<uint8_t, ENET_PROTOCOL_MAXIMUM_MTU> plain;
    size_t n =
        host.compressor.decompress(host.compressor.context, data + header, length - header, plain.data(), plain.size());
    if (n == 0 || n > plain.size()) return std::nullopt;
    return first_command_connect(plain.data(), n);
}

void HandshakeGuard::stamp(ENetHost& host, uint64_t now_ns) {
    since_.resize(host.peerCount, 0);
    order_.resize(host.peerCount, 0);
    connect_id_.resize(host.peerCount, 0);
    for (size_t i = 0; i < host.peerCount; ++i) {
        const ENetPeer& peer = host.peers[i];
        if (!pending(peer)) {
            if (since_[i] != 0 && established(peer) && peer.connectID == connect_id_[i]) note_proven(peer.address.host);
            since_[i] = 0;
        } else if (since_[i] == 0 || connect_id_[i] != peer.connectID || since_[i] > now_ns) {
            // A new handshake in the slot (or a clock set back): timed from now.
            if (since_[i] == 0 || connect_id_[i] != peer.connectID) order_[i] = ++seen_;
            since_[i] = now_ns;
            connect_id_[i] = peer.connectID;
        }
    }
}

void HandshakeGuard::drop(ENetHost& host, size_t slot) {
    // Silently: the other side of a forged request is someone else.
    enet_peer_reset(&host.peers[slot]);
    since_[slot] = 0;
}

bool HandshakeGuard::may_evict(uint32_t address, uint64_t now_ns) {
    auto known = evictions_.find(address);
    if (known == evictions_.end()) {
        if (evictions_.size() >= HANDSHAKE_ADDRESSES_COUNTED) {
            // A full bucket is as good as none. Swept at most every few
            // seconds, so that a flood from more addresses than are counted
            // costs no sweep per request.
            if (now_ns - evictions_swept_ns_ < 4 * HANDSHAKE_STALE_NS) return true;
            evictions_swept_ns_ = now_ns;
            std::erase_if(evictions_, [&](const auto& entry) { return entry.second.full_at_ns <= now_ns; });
            if (evictions_.size() >= HANDSHAKE_ADDRESSES_COUNTED) return true;
        }
        known = evictions_.emplace(address, RateLimit{}).first;
    }
    return known->second.take(HANDSHAKE_EVICTIONS, now_ns);
}

bool HandshakeGuard::proven(uint32_t address) const { return proven_.count(address) != 0; }

void HandshakeGuard::note_proven(uint32_t address) {
    if (!proven_.insert(address).second) return;
    proven_order_.push_back(address);
    if (proven_order_.size() > HANDSHAKE_ADDRESSES_PROVEN) {
        proven_.erase(proven_order_.front());
        proven_order_.pop_front();
    }
}

void HandshakeGuard::on_datagram(ENetHost& host, uint64_t now_ns) {
    const std::optional<ConnectRequest> request = connect_request(host);
    if (!request) return;
    stamp(host, now_ns);
    const ENetAddress& from = host.receivedAddress;
    long oldest = -1;
    bool oldest_proven = false;
    for (size_t i = 0; i < host.peerCount; ++i) {
        const ENetPeer& peer = host.peers[i];
        if (peer.state == ENET_PEER_STATE_DISCONNECTED) return;  // a free slot: nothing to do
        // A resend of a request the host holds already: it ignores it.
        if (peer.state != ENET_PEER_STATE_CONNECTING && peer.address.host == from.host &&
            peer.address.port == from.port && peer.connectID == request->connect_id)
            return;
        if (!pending(peer)) continue;
        const bool is_proven = !proven_.empty() && proven(peer.address.host);
        if (oldest < 0 || (oldest_proven && !is_proven) ||
            (oldest_proven == is_proven && order_[i] < order_[size_t(oldest)])) {
            oldest = long(i);
            oldest_proven = is_proven;
        }
    }
    if (oldest < 0) return;  // every slot holds a connection: the host turns it away
    if (!may_evict(from.host, now_ns)) return;
    drop(host, size_t(oldest));
}

void HandshakeGuard::step(ENetHost& host, uint64_t now_ns) {
    stamp(host, now_ns);
    for (size_t i = 0; i < host.peerCount; ++i)
        if (pending(host.peers[i]) && now_ns - since_[i] >= HANDSHAKE_TIMEOUT_NS) drop(host, i);
    // Each address keeps its newest few stale handshakes.
    for (size_t i = 0; i < host.peerCount; ++i) {
        if (!pending(host.peers[i]) || !stale(i, now_ns)) continue;
        size_t newer = 0;
        for (size_t j = 0; j < host.peerCount; ++j)
            if (j != i && pending(host.peers[j]) && stale(j, now_ns) &&
                host.peers[j].address.host == host.peers[i].address.host &&
                (since_[j] > since_[i] || (since_[j] == since_[i] && j > i)))
                ++newer;
        if (newer >= HANDSHAKES_PER_ADDRESS) drop(host, i);
    }
}
