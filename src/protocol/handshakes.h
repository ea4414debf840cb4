// Slots of the game host held by connections that never finish their
// handshake (a connect request from a spoofed address is answered, and the
// answer is never acknowledged). Without a bound, a burst of such requests
// takes every peer slot until the transport gives up on them, half a minute
// later, and keeps newcomers out.
#pragma once

#include <enet/enet.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// A real handshake takes one round trip, or a few resends of its answer on a
// bad line; one still pending after this is given up and its slot freed.
constexpr uint64_t HANDSHAKE_TIMEOUT_NS = 3'000'000'000;
// A handshake pending this long is most likely one that will never finish.
// Fresh ones are never dropped early, so a burst of genuine clients from one
// address (a household, the load tool) all get in.
constexpr uint64_t HANDSHAKE_STALE_NS = 1'000'000'000;
// Stale handshakes one address may hold at once; its older ones are dropped.
constexpr size_t HANDSHAKES_PER_ADDRESS = 4;

// True when the datagram the host has just received asks for a new connection.
bool is_connect_request(const ENetHost& host);

class HandshakeGuard {
  public:
    // Called from the host's intercept hook, before the host handles the
    // datagram: a connect request that finds no free slot first frees the
    // slot of the oldest stale handshake, so a newcomer is let in within a
    // resend or two of a burst that took every slot.
    void on_datagram(ENetHost& host, uint64_t now_ns);
    // Once per pass: drops every handshake pending longer than
    // HANDSHAKE_TIMEOUT_NS, and the stale ones of each address beyond its
    // newest HANDSHAKES_PER_ADDRESS.
    void step(ENetHost& host, uint64_t now_ns);

  private:
    // Notes when each pending handshake was first seen.
    void stamp(ENetHost& host, uint64_t now_ns);
    void drop(ENetHost& host, size_t slot);
    bool stale(size_t slot, uint64_t now_ns) const { return now_ns - since_[slot] >= HANDSHAKE_STALE_NS; }

    std::vector<uint64_t> since_;       // by peer slot; 0: none pending
    std::vector<uint32_t> connect_id_;  // the handshake the time belongs to
};
