// Slots of the game host held by connections that never finish their
// handshake (a connect request from a forged address is answered, and the
// answer is never acknowledged). Without a bound, a burst of such requests
// takes every peer slot until the transport gives up on them, half a minute
// later, and keeps newcomers out.
//
// Only an answer tells a real client from a forged one, and the transport
// can hear an answer only while the handshake holds its slot. So every
// connect request is given a slot at once: when none is free, the oldest
// pending handshake makes way for it. Each handshake thus keeps its slot for
// at least as many further requests as there are pending ones, in place of
// racing every forged request for the next slot to come free, and a real
// client answers well within that. An address may push others out only a few times a
// second, so forged requests from few addresses turn the slots over slowly;
// from many, the slots still turn over no faster than the requests come.
// Addresses that have finished a handshake before make way last.
#pragma once

#include <enet/enet.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/rate_limit.h"

// A real handshake takes one round trip, or a few resends of its answer on a
// bad line; one still pending after this is given up and its slot freed.
constexpr uint64_t HANDSHAKE_TIMEOUT_NS = 3'000'000'000;
// A handshake pending this long is most likely one that will never finish.
constexpr uint64_t HANDSHAKE_STALE_NS = 1'000'000'000;
// Stale handshakes one address may hold at once; its older ones are dropped.
// Fresh ones are never dropped for this, so a burst of genuine clients from
// one address (a household, the load tool) all get in.
constexpr size_t HANDSHAKES_PER_ADDRESS = 4;
// How often one address may have a pending handshake make way for its own
// request: a client sends its request again half a second, then one and a
// half seconds after the first, and a household may have two at once.
constexpr RateRule HANDSHAKE_EVICTIONS{.burst = 2, .per_second = 1};
// Addresses whose evictions are counted. Beyond that many at once an address
// is not counted, and the slots turn over as fast as requests come.
constexpr size_t HANDSHAKE_ADDRESSES_COUNTED = 4096;
// Addresses remembered as having finished a handshake, the newest kept.
constexpr size_t HANDSHAKE_ADDRESSES_PROVEN = 1024;

// The fields of a connect request that tell it apart from a resend.
struct ConnectRequest {
    uint32_t connect_id = 0;  // as on the wire, like ENetPeer::connectID
};

// The connect request in the datagram the host has just received, if it is one.
std::optional<ConnectRequest> connect_request(const ENetHost& host);
// True when the datagram the host has just received asks for a new connection.
inline bool is_connect_request(const ENetHost& host) { return connect_request(host).has_value(); }

class HandshakeGuard {
  public:
    // Called from the host's intercept hook, before the host handles the
    // datagram: a connect request that finds no free slot first frees the
    // slot of the oldest pending handshake (from addresses never seen to
    // finish one first), unless it is a resend of a handshake the host holds
    // or its address has pushed out others too often lately.
    void on_datagram(ENetHost& host, uint64_t now_ns);
    // Once per pass: drops every handshake pending longer than
    // HANDSHAKE_TIMEOUT_NS, and the stale ones of each address beyond its
    // newest HANDSHAKES_PER_ADDRESS.
    void step(ENetHost& host, uint64_t now_ns);

  private:
    // Notes when each pending handshake was first seen, and which finished.
    void stamp(ENetHost& host, uint64_t now_ns);
    void drop(ENetHost& host, size_t slot);
    bool stale(size_t slot, uint64_t now_ns) const { return now_ns - since_[slot] >= HANDSHAKE_STALE_NS; }
    // Takes one of the address's evictions; false when it has none left.
    bool may_evict(uint32_t address, uint64_t now_ns);
    bool proven(uint32_t address) const;
    void note_proven(uint32_t address);

    std::vector<uint64_t> since_;       // by peer slot; 0: none pending
    std::vector<uint64_t> order_;       // by peer slot: when first seen, in requests
    std::vector<uint32_t> connect_id_;  // the handshake the time belongs to
    uint64_t seen_ = 0;                 // handshakes seen so far
    std::unordered_map<uint32_t, RateLimit> evictions_;
    uint64_t evictions_swept_ns_ = 0;
    std::unordered_set<uint32_t> proven_;
    std::deque<uint32_t> proven_order_;  // the oldest first
};
