// Sending to players: one recipient, or one packet shared by a group.
#pragma once

#include "core/server.h"
#include "protocol/codec.h"

// Sends to one player on channel 0; false when refused (the packet is then dropped).
bool send_to(Server& server, Player& player, const OutPacket& packet);

// Who a broadcast reaches.
enum class Group {
    InGameOrJoining,  // states 4 to 7: "everyone in the game"
    InGame,           // states 5 to 7
};

bool in_group(const Player& p, Group g);

// Sends one packet to every member of the group except `except` (may be null),
// in table order. Nothing is built or sent while no peer is connected.
// Returns whether any recipient took it.
bool broadcast(Server& server, Group group, const OutPacket& packet, const Player* except = nullptr);

// Hands a packet that a spectator in the game receives to the packet sink,
// for a send made player by player rather than through broadcast().
inline void tell_sink(Server& server, const OutPacket& packet) {
    if (server.packet_sink) server.packet_sink->on_broadcast(server, packet);
}

template <class P>
bool send_to(Server& server, Player& player, const P& p) {
    return send_to(server, player, build_packet(p));
}
template <class P>
bool broadcast(Server& server, Group group, const P& p, const Player* except = nullptr) {
    if (server.connected_count == 0) return false;
    return broadcast(server, group, build_packet(p), except);
}
