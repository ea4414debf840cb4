// Packets that show a player record as it stands.
#pragma once

#include "core/player.h"
#include "protocol/packets.h"

// The player's id, weapon, team, position and name (cut to 16 bytes): its
// spawn, or its new look after a change of inventory.
pkt::CreatePlayer create_player_packet(const Player& p);
