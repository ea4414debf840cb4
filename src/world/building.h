// Block building and destruction: the block action and block line reports,
// the relay of block changes (queued for players still loading the map) and
// the support checks that lift or drop the intels and bases.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/types.h"

struct Server;
struct Player;
struct Map;
class Stream;

// The action byte of BlockAction.
enum BlockActionType : uint8_t {
    ACTION_BUILD = 0,
    ACTION_DESTROY = 1,
    ACTION_SPADE_DIG = 2,  // the column z - 1, z, z + 1
    ACTION_GRENADE = 3,    // sent by the server only
};
// Cells below this layer can never be destroyed, whatever the map height.
constexpr int32_t LOWEST_DESTRUCTIBLE_Z = 61;
// At most this many cells make one line.
constexpr size_t MAX_LINE_CELLS = 50;

// BlockAction: build, destroy or dig, after the tool, reach, bounds and timing checks.
void handle_block_action(Server& server, Player& player, Stream& stream);
// BlockLine: a straight line of blocks from the block stock.
void handle_block_line(Server& server, Player& player, Stream& stream);

// Sends BlockAction to everyone in the game (states 4 to 7) and queues the
// change for every player still loading the map, to be replayed once it has it.
void broadcast_block_action(Server& server, Player& actor, uint8_t action, int32_t x, int32_t y, int32_t z);
// The build and spade timing rules; kind 0 build, 1 spade hit, 2 spade dig.
// Staff hear of a failure.
bool check_block_speed(Server& server, Player& player, uint64_t now, uint8_t kind, bool from_spade_hit);
// The cells of a line from start to end, start first, 6-connected, at most
// MAX_LINE_CELLS; a step off the map ends it. Returns the number written.
size_t line_cells(const Map& map, Vector3i start, Vector3i end, std::array<Vector3i, MAX_LINE_CELLS>& out);
// After a removal at (x, y, z): the floating check on each face neighbour
// that can be destroyed, in the order the clients use.
void drop_floating_around(Server& server, int32_t x, int32_t y, int32_t z);

// After a placement: lifts the first base or intel that a new block now fills by one cell.
void raise_objects(Server& server);
// After every block change: intels and bases without support fall until they
// rest on something, at the bottom layer at the latest.
void settle_objects(Server& server);
