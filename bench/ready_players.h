// The players a bench's server holds: a ready, living player in every slot,
// the teams taking turns, each on a peer of its own.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "core/server.h"

// `more` sets what a bench needs beyond that, before the player is added.
template <class More>
void add_ready_players(Server& server, std::array<ENetPeer, MAX_PLAYERS>& peers, More&& more) {
    for (uint8_t id = 0; id < MAX_PLAYERS; ++id) {
        auto p = std::make_unique<Player>();
        p->id = id;
        p->peer = &peers[id];
        p->state = STATE_READY;
        p->team = id % 2;
        p->alive = 1;
        more(*p);
        server.players.insert(std::move(p));
    }
    server.connected_count = MAX_PLAYERS;
}
