/*
 * Stores each outgoing packet, disconnect and raw datagram in public vectors that a test can read,
 * and touches no network. A packet goes straight to sent, or waits in held under its peer until a
 * release moves it over.
 */
#include "capture.h"

#include <algorithm>

bool CaptureTransport::send(ENetPeer* peer, uint8_t channel, const OutPacket& packet) {
    // A refused packet is not recorded anywhere; the caller only sees false.
    if (refuse_all || std::find(refusing.begin(), refusing.end(), peer) != refusing.end()) return false;
    SentPacket captured{peer, channel, packet.reliable(), packet.bytes()};
    if (holding)
        held[peer].push_back(std::move(captured));
    else
        sent.push_back(std::move(captured));
    return true;
}

void CaptureTransport::release(ENetPeer* peer) {
    auto it = held.find(peer);
    if (it == held.end()) return;
    for (SentPacket& p : it->second) sent.push_back(std::move(p));
    held.erase(it);
}

// Each release erases the entry it was given, so the loop ends. Packets leave peer by peer in the
// map's key order, keeping the send order only within a peer.
void CaptureTransport::release_all() {
    while (!held.empty()) release(held.begin()->first);
}

void CaptureTransport::disconnect(ENetPeer* peer, uint32_t reason) {
    disconnects.push_back(Disconnect{peer, reason, false});
}

void CaptureTransport::disconnect_now(ENetPeer* peer, uint32_t reason) {
    disconnects.push_back(Disconnect{peer, reason, true});
}

bool CaptureTransport::send_raw(const ENetAddress& to, const uint8_t* data, size_t length) {
    datagrams.push_back(RawDatagram{to, std::vector<uint8_t>(data, data + length)});
    return true;
}

Backlog CaptureTransport::backlog(ENetPeer* peer) const {
    auto it = backlogs.find(peer);
    return it == backlogs.end() ? Backlog{} : it->second;
}
