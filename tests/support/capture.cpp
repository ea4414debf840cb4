/*
 * Turns each accepted call into a record at the end of a list, so that a test can check afterwards
 * what would have gone out and in which order.
 */
#include "capture.h"

#include <algorithm>

bool CaptureTransport::send(ENetPeer* peer, uint8_t channel, const OutPacket& packet) {
    // A refused packet leaves no record, so sent holds just the packets whose caller was told
    // true.
    if (refuse_all || std::find(refusing.begin(), refusing.end(), peer) != refusing.end()) return false;
    sent.push_back(SentPacket{peer, channel, packet.reliable(), packet.bytes()});
    return true;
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
