/*
 * Offers a built packet to one player or to each matching player in turn; both go through the
 * single send, so the counters rise once per accepted copy.
 */
#include "protocol/send.h"

bool send_to(Server& server, Player& player, const OutPacket& packet) {
    if (!server.transport) return false;
    if (!server.transport->send(player.peer, GAME_CHANNEL, packet)) return false;
    server.counters.packets_out++;
    server.counters.packet_bytes_out += packet.size();
    return true;
}

bool in_group(const Player& p, Group g) {
    switch (g) {
        case Group::InGameOrJoining:
            return p.in_game_or_joining();
        case Group::InGame:
            return p.in_game();
    }
    return false;
}

bool broadcast(Server& server, Group group, const OutPacket& packet, const Player* except) {
    if (server.connected_count == 0) return false;
    // Runs once per broadcast, even when no player matches the group.
    tell_sink(server, packet);
    bool taken = false;
    server.players.for_each([&](Player& p) {
        if (&p == except || !in_group(p, group)) return;
        // Unlike ||, |= still sends after an earlier success.
        taken |= send_to(server, p, packet);
    });
    return taken;
}
