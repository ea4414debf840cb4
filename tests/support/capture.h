// A transport that records instead of sending, for unit tests of the rules.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/server.h"
#include "protocol/codec.h"
#include "protocol/transport.h"

struct SentPacket {
    ENetPeer* peer = nullptr;
    uint8_t channel = 0;
    bool reliable = true;
    std::vector<uint8_t> bytes;
    uint8_t id() const { return bytes.empty() ? 0 : bytes[0]; }
};

struct Disconnect {
    ENetPeer* peer = nullptr;
    uint32_t reason = 0;
    bool immediate = false;
};

struct RawDatagram {
    ENetAddress to{};
    std::vector<uint8_t> bytes;
};

class CaptureTransport final : public Transport {
  public:
    bool send(ENetPeer* peer, uint8_t channel, const OutPacket& packet) override;
    void disconnect(ENetPeer* peer, uint32_t reason) override;
    void disconnect_now(ENetPeer* peer, uint32_t reason) override;
    bool send_raw(const ENetAddress& to, const uint8_t* data, size_t length) override;
    Backlog backlog(ENetPeer* peer) const override;
    void release(ENetPeer* peer) override;
    void release_all() override;

    std::vector<SentPacket> sent;
    std::vector<Disconnect> disconnects;
    std::vector<RawDatagram> datagrams;
    // Peers whose sends are refused, to exercise the failure paths.
    std::vector<ENetPeer*> refusing;
    bool refuse_all = false;
    // When set, sends wait in `held` until released, as the real transport's
    // do; `sent` then shows what left, in the order it left.
    bool holding = false;
    std::map<ENetPeer*, std::vector<SentPacket>> held;
    // What backlog() reports per peer (nothing waits for any other).
    std::map<ENetPeer*, Backlog> backlogs;
};
