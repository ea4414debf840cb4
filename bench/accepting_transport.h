// A transport for benchmarks: takes every packet and keeps nothing, as a
// transport with room to queue would, counting the bytes it was given.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/transport.h"

class AcceptingTransport final : public Transport {
  public:
    bool send(ENetPeer*, uint8_t, const OutPacket& p) override {
        bytes += p.size();
        return true;
    }
    void disconnect(ENetPeer*, uint32_t) override {}
    void disconnect_now(ENetPeer*, uint32_t) override {}
    bool send_raw(const ENetAddress&, const uint8_t*, size_t) override { return true; }
    size_t bytes = 0;
};
