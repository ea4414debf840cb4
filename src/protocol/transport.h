// What the game code sends through. The real program uses EnetTransport over
// the game host; tests use a capture that records every send and disconnect.
#pragma once

#include <enet/enet.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// An outgoing packet: immutable bytes shared by every recipient, and the
// delivery mode. Game packets are reliable except WorldUpdate.
class OutPacket {
  public:
    OutPacket() = default;
    explicit OutPacket(std::vector<uint8_t> bytes, bool reliable = true)
        : data_(std::make_shared<const std::vector<uint8_t>>(std::move(bytes))), reliable_(reliable) {}

    const uint8_t* data() const { return data_ ? data_->data() : nullptr; }
    size_t size() const { return data_ ? data_->size() : 0; }
    bool reliable() const { return reliable_; }
    const std::shared_ptr<const std::vector<uint8_t>>& shared() const { return data_; }
    std::vector<uint8_t> bytes() const { return data_ ? *data_ : std::vector<uint8_t>{}; }

  private:
    std::shared_ptr<const std::vector<uint8_t>> data_;
    bool reliable_ = true;
};

// Disconnect reason codes carried as the transport's disconnect data.
enum DisconnectReason : uint32_t {
    REASON_BANNED = 1,
    REASON_WRONG_PROTOCOL = 3,
    REASON_SERVER_FULL = 4,
    REASON_KICKED = 10,
    // Clients know no code of its own for a server that shuts down; 0 names none.
    REASON_SERVER_STOPPING = 0,
};

constexpr uint8_t GAME_CHANNEL = 0;
// The connect data a game client must send: the protocol version it speaks.
constexpr uint32_t PROTOCOL_VERSION = 3;

// What is waiting for one peer: packets queued and not yet sent, and reliable
// ones sent but not yet acknowledged.
struct Backlog {
    size_t packets = 0;
    size_t bytes = 0;
};

class Transport {
  public:
    virtual ~Transport() = default;
    // Queues the packet to the peer; false when the transport refuses it.
    virtual bool send(ENetPeer* peer, uint8_t channel, const OutPacket& packet) = 0;
    // Graceful: the client receives the reason.
    virtual void disconnect(ENetPeer* peer, uint32_t reason) = 0;
    // Immediate: no acknowledgement is awaited.
    virtual void disconnect_now(ENetPeer* peer, uint32_t reason) = 0;
    // One raw datagram from the game socket (query answers).
    virtual bool send_raw(const ENetAddress& to, const uint8_t* data, size_t length) = 0;
    // The game host, or null when there is none (tests).
    virtual ENetHost* host() { return nullptr; }
    // What waits for the peer, of the packets sent through send().
    virtual Backlog backlog(ENetPeer*) const { return {}; }
    // A transport may hold what send() takes for a peer until release(), so
    // that one datagram carries it all, the world update included: the loop
    // releases a player's packets with its world update, or at the end of
    // the pass when none is due within a physics step. Held packets go out
    // in the order sent, ahead of anything sent after.
    virtual void release(ENetPeer*) {}
    // As release(), when the peer has packets held; held acknowledgements
    // alone wait on for a datagram to ride in (the world update's).
    virtual void release_packets(ENetPeer* peer) { release(peer); }
    // Every peer's, before the host is flushed for good (the shutdown).
    virtual void release_all() {}
    // One exchange with the host, as enet_host_service(host, &event, 0).
    // EnetTransport holds the acknowledgements it owes a connected peer as
    // it holds its packets, until release(), so that they ride in the
    // datagram of the peer's world update instead of one of their own.
    virtual int service(ENetEvent& event) {
        ENetHost* h = host();
        return h ? enet_host_service(h, &event, 0) : 0;
    }
    // Releases every peer whose acknowledgements have waited max_wait_ms or
    // more by the host's clock: a peer the loop never releases (one with no
    // player) still has them within that time.
    virtual void release_overdue(uint32_t /*max_wait_ms*/) {}
    // Milliseconds until release_overdue(max_wait_ms) has work, -1 for none.
    virtual int64_t overdue_in_ms(uint32_t /*max_wait_ms*/) const { return -1; }
};

struct EnetHostDeleter {
    void operator()(ENetHost* h) const {
        if (h) enet_host_destroy(h);
    }
};
using EnetHostPtr = std::unique_ptr<ENetHost, EnetHostDeleter>;

struct EnetPacketDeleter {
    void operator()(ENetPacket* p) const {
        if (p) enet_packet_destroy(p);
    }
};
using EnetPacketPtr = std::unique_ptr<ENetPacket, EnetPacketDeleter>;

class EnetTransport final : public Transport {
  public:
    explicit EnetTransport(EnetHostPtr host);
    bool send(ENetPeer* peer, uint8_t channel, const OutPacket& packet) override;
    void disconnect(ENetPeer* peer, uint32_t reason) override;
    void disconnect_now(ENetPeer* peer, uint32_t reason) override;
    bool send_raw(const ENetAddress& to, const uint8_t* data, size_t length) override;
    ENetHost* host() override { return host_.get(); }
    Backlog backlog(ENetPeer* peer) const override;
    void release(ENetPeer* peer) override;
    void release_all() override;
    void release_packets(ENetPeer* peer) override;
    int service(ENetEvent& event) override;
    void release_overdue(uint32_t max_wait_ms) override;
    int64_t overdue_in_ms(uint32_t max_wait_ms) const override;
    // The acknowledgements held for the peer (tests).
    size_t held_acknowledgements(const ENetPeer* peer) const;

    // Takes an acknowledgement the host has just queued for the peer off the
    // peer's list while service() runs, if the peer is one whose
    // acknowledgements can wait (connected, the command not a disconnect).
    void hold_acknowledgement(ENetPeer* peer, ENetAcknowledgement* acknowledgement);

  private:
    struct Held {
        uint8_t channel;
        uint32_t connect_id;   // the connection it is for: the slot may serve another by the release
        EnetPacketPtr packet;  // counted in its peer's backlog already
    };
    // The peer's slot in the host, or -1 when it is not one of the host's.
    ptrdiff_t slot(const ENetPeer* peer) const;

    // One per peer slot of the host. Declared before the host, so that it
    // outlives the packets the host frees when it is destroyed.
    std::vector<Backlog> backlogs_;
    EnetHostPtr host_;
    // Drops what the slot holds for a connection that is gone, as the host
    // drops its queues with the connection.
    void forget_gone(size_t slot) const;

    // What send() took for each peer slot and has not handed to the host
    // yet; mutable as what is held for a gone connection is dropped on sight.
    mutable std::vector<std::vector<Held>> held_;

    struct EnetFree {
        void operator()(void* p) const { enet_free(p); }
    };
    using AcknowledgementPtr = std::unique_ptr<ENetAcknowledgement, EnetFree>;
    struct HeldAcknowledgements {
        uint32_t connect_id = 0;  // the connection they are owed to
        uint32_t since_ms = 0;    // the host's time when the first was held
        std::vector<AcknowledgementPtr> list;
    };
    std::vector<HeldAcknowledgements> held_acks_;
    // Hands the slot's acknowledgements back to its peer's list, where the
    // host's next send takes them; dropped when the connection is gone.
    void release_acknowledgements(size_t slot);
};

// Disconnects every peer of the host gracefully, so each is told at once
// instead of timing out, and services the host until all have confirmed or
// the wait is over. Received packets are dropped; the host's intercept hook
// is removed first, as nothing is answered any more.
void close_peers(ENetHost* host, uint32_t reason, uint32_t wait_ms);

// Milliseconds of the host's own clock until it next has timed work of its
// own: a resend or timeout of a reliable command, a ping to a quiet peer, a
// queue held back by the send window. 0 when due now (an event waits to be
// dispatched), -1 when no peer needs any (every slot unused).
int64_t host_next_due_ms(const ENetHost* host);

// Wraps shared bytes in an ENet packet without copying them; the bytes stay
// alive until ENet frees the packet. When given, the account counts the
// packet from now until ENet frees it (sent and, if reliable, acknowledged;
// or dropped with its peer's queues).
EnetPacketPtr make_enet_packet(const OutPacket& packet, Backlog* account = nullptr);

// Has the host compress its datagrams with the range coder (RangeEncoder:
// ENet's coding, byte for byte, at less cost), except those that
// cannot shrink (map chunks are compressed already), which go out as they are:
// a receiver decompresses only the datagrams marked compressed, so every
// client still gets what its decompressor expects. Received datagrams are
// decompressed as before. With outgoing false no datagram is coded: about
// two fifths more bytes on the wire for half the server's processor time
// with a full server. False when the range coder could not be set up.
bool use_datagram_compression(ENetHost* host, bool outgoing = true);
// Whether a datagram of these buffers (length bytes in all) is worth giving
// to the range coder: false when its bytes are spread so evenly that no
// coding of single bytes could make it noticeably smaller.
bool datagram_may_shrink(const ENetBuffer* buffers, size_t count, size_t length);
