#include "protocol/handshakes.h"

#include <enet/protocol.h>

#include <array>

namespace {

// On the serving side, a handshake is pending from the connect request until
// the client acknowledges the answer.
bool pending(const ENetPeer& peer) { return peer.state == ENET_PEER_STATE_ACKNOWLEDGING_CONNECT; }

// The first command of a datagram decides whether it opens a connection:
// the host handles nothing else from a sender without a slot.
bool first_command_is_connect(const uint8_t* commands, size_t length) {
    return length >= sizeof(ENetProtocolCommandHeader) &&
           (commands[0] & ENET_PROTOCOL_COMMAND_MASK) == ENET_PROTOCOL_COMMAND_CONNECT;
}

}  // namespace

bool is_connect_request(const ENetHost& host) {
    const uint8_t* data = host.receivedData;
    const size_t length = host.receivedDataLength;
    if (!data || length < 2) return false;
    const uint16_t field = uint16_t((data[0] << 8) | data[1]);
    const uint16_t peer_id = field & ~(ENET_PROTOCOL_HEADER_FLAG_MASK | ENET_PROTOCOL_HEADER_SESSION_MASK);
    // Only a datagram addressed to no peer can open a connection.
    if (peer_id != ENET_PROTOCOL_MAXIMUM_PEER_ID) return false;
    size_t header = (field & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME) ? sizeof(ENetProtocolHeader) : 2;
    if (host.checksum) header += sizeof(enet_uint32);
    if (length <= header) return false;
    if (!(field & ENET_PROTOCOL_HEADER_FLAG_COMPRESSED))
        return first_command_is_connect(data + header, length - header);
    if (!host.compressor.context || !host.compressor.decompress) return false;  // the host drops it too
    std::array<uint8_t, ENET_PROTOCOL_MAXIMUM_MTU> plain;
    size_t n =
        host.compressor.decompress(host.compressor.context, data + header, length - header, plain.data(), plain.size());
    return n > 0 && n <= plain.size() && first_command_is_connect(plain.data(), n);
}

void HandshakeGuard::stamp(ENetHost& host, uint64_t now_ns) {
    since_.resize(host.peerCount, 0);
    connect_id_.resize(host.peerCount, 0);
    for (size_t i = 0; i < host.peerCount; ++i) {
        const ENetPeer& peer = host.peers[i];
        if (!pending(peer)) {
            since_[i] = 0;
        } else if (since_[i] == 0 || connect_id_[i] != peer.connectID || since_[i] > now_ns) {
            // A new handshake in the slot (or a clock set back): timed from now.
            since_[i] = now_ns;
            connect_id_[i] = peer.connectID;
        }
    }
}

void HandshakeGuard::drop(ENetHost& host, size_t slot) {
    // Silently: the other side of a spoofed request is someone else.
    enet_peer_reset(&host.peers[slot]);
    since_[slot] = 0;
}

void HandshakeGuard::on_datagram(ENetHost& host, uint64_t now_ns) {
    if (!is_connect_request(host)) return;
    stamp(host, now_ns);
    long oldest = -1;
    for (size_t i = 0; i < host.peerCount; ++i) {
        const ENetPeer& peer = host.peers[i];
        if (peer.state == ENET_PEER_STATE_DISCONNECTED) return;  // a free slot: nothing to do
        if (pending(peer) && stale(i, now_ns) && (oldest < 0 || since_[i] < since_[size_t(oldest)])) oldest = long(i);
    }
    if (oldest >= 0) drop(host, size_t(oldest));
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
