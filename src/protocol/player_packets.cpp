/*
 * Copies a player record into a packet by value, narrowing weapon and team to one byte each.
 */
#include "protocol/player_packets.h"

pkt::CreatePlayer create_player_packet(const Player& p) {
    pkt::CreatePlayer c;
    c.player_id = p.id;
    c.weapon = uint8_t(p.weapon);
    c.team = uint8_t(p.team);
    c.position = p.position;
    c.name.value = p.name.substr(0, 16);
    return c;
}
