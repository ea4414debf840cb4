// A Server for unit tests in a few lines: settable clock, captured sends,
// fake peers, players in given states, a small world.
#pragma once

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "capture.h"
#include "core/server.h"
#include "protocol/codec.h"

struct PlayerSpec {
    uint8_t id = 0;
    uint32_t state = STATE_READY;
    uint32_t team = 0;
    std::string name = "";
    Vector3f position{};
    char client_id = ' ';
};

class TestServer {
  public:
    TestServer();
    ~TestServer();

    Server server;
    ManualClock* clock;         // owned by server
    CaptureTransport* capture;  // owned by server

    // Adds a connected player as a fresh connection would, then puts it in the given state.
    Player& add_player(const PlayerSpec& wanted);
    Player& player(uint8_t id) { return *server.players.get(id); }
    ENetPeer* peer(uint8_t id) { return &peers_[id]; }
    ENetPeer* spare_peer(size_t i) { return &spare_peers_.at(i); }

    // Gives the server an all-air world of the given size with a solid floor at z = floor_z.
    void make_flat_map(uint16_t x, uint16_t y, uint16_t z, int floor_z);

    // Packets captured for one player, in order.
    std::vector<SentPacket> sent_to(uint8_t id) const;
    std::vector<SentPacket> sent_to(uint8_t id, uint8_t packet_id) const;
    void clear_sent() { capture->sent.clear(); }
    // Every packet of layout P sent to one player, decoded, in order.
    template <class P>
    std::vector<P> received(uint8_t id) const;

    // Calls a packet handler the way the connection layer does: with a stream after the id.
    void deliver(PacketHandler handler, Player& from, const std::vector<uint8_t>& bytes);
    template <class P>
    void deliver(PacketHandler handler, Player& from, const P& p) {
        deliver(handler, from, packet_bytes(p));
    }

    // Everything log_print wrote since the last call.
    std::string take_log();

  private:
    std::array<ENetPeer, MAX_PLAYERS> peers_{};
    std::array<ENetPeer, 8> spare_peers_{};
    FILE* log_file_ = nullptr;
};

template <class P>
std::vector<P> TestServer::received(uint8_t id) const {
    std::vector<P> out;
    for (const SentPacket& sp : sent_to(id, P::id)) out.push_back(decode_packet<P>(sp.bytes));
    return out;
}
