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
// Handshakes one address may have pending at once; more than a household
// starting the game together ever has.
constexpr size_t HANDSHAKES_PER_ADDRESS = 4;
// Handshakes pending at once on the host: half the slots that the 32
// players leave free, so a newcomer always finds one.
constexpr size_t HANDSHAKES_PENDING_MAX = 16;

// True when the datagram the host has just received asks for a new connection.
bool is_connect_request(const ENetHost& host);

class HandshakeGuard {
  public:
    // Called from the host's intercept hook, before the host handles the
    // datagram. Before a connect request takes a slot, the oldest pending
    // handshake of its address is dropped when the address has
    // HANDSHAKES_PER_ADDRESS already, and the oldest of all when the host
    // has HANDSHAKES_PENDING_MAX; so a flood churns its own few slots.
    void on_datagram(ENetHost& host, uint64_t now_ns);
    // Once per pass: frees the slot of every handshake pending longer than
    // HANDSHAKE_TIMEOUT_NS.
    void step(ENetHost& host, uint64_t now_ns);

  private:
    // Notes when each pending handshake was first seen.
    void stamp(ENetHost& host, uint64_t now_ns);
    void drop(ENetHost& host, size_t slot);
    // The slot of the earliest pending handshake (of the address, when given), or -1.
    long oldest(const ENetHost& host, const uint32_t* address) const;

    std::vector<uint64_t> since_;       // by peer slot; 0: none pending
    std::vector<uint32_t> connect_id_;  // the handshake the time belongs to
};
