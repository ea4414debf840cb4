/*
 * Broadcasts object moves to players in the game or joining, and sends a player's colour to one
 * recipient, doing nothing for colours while no peer is connected.
 */
#include "game/objects.h"

#include "core/server.h"
#include "protocol/packets.h"
#include "protocol/send.h"

void move_object(Server& server, uint8_t object, uint8_t team, Vector3f position) {
    pkt::MoveObject move;
    move.object_id = object;
    move.team = team;
    move.position = position;
    broadcast(server, Group::InGameOrJoining, move);
}

void send_color_to(Server& server, Player& subject, Player& recipient, Color color) {
    if (server.connected_count == 0) return;
    pkt::SetColor set;
    set.player_id = subject.id;
    set.color = color;
    send_to(server, recipient, set);
}
