// Packets that show the game as it stands to one viewer: what a joining
// player receives after the map, and the world update. Shared by the join
// sequence, the loop and the match recorder.
#pragma once

#include "core/player.h"
#include "protocol/packets.h"

struct Server;

// A player already in the game, as a joiner is told of it.
pkt::ExistingPlayer existing_player_packet(const Player& p);
// The game state a joining player receives; also records the intel flags in the server.
pkt::StateData build_state_data(Server& server, const Player& player);
// The same for a viewer of that id, which need not have a record.
pkt::StateData build_state_data(Server& server, uint8_t viewer_id);
// The positions and orientations the viewer is shown; a null viewer sees
// everyone, as a spectator does.
pkt::WorldUpdate build_world_update(const Server& server, const Player* viewer);
