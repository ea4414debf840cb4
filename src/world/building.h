// Block building and destruction: the checks on the block action and block
// line reports (their effects on the map are in world/block_effects.h), the
// relay of block changes (queued for players still loading the map) and the
// support checks that lift or drop the intels and bases.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/types.h"
#include "world/block_effects.h"

struct Server;
struct Player;
class Stream;

// The three timers of building and digging, one per speed-checked action.
enum class BlockTimer : uint8_t {
    Build,
    SpadeHit,
    SpadeDig,
};

// BlockAction: build, destroy or dig, after the tool, reach, bounds and timing checks.
void handle_block_action(Server& server, Player& player, Stream& stream);
// BlockLine: a straight line of blocks from the block stock.
void handle_block_line(Server& server, Player& player, Stream& stream);

// Sends BlockAction to everyone in the game (states 4 to 7) and queues the
// change for every player still loading the map, to be replayed once it has it.
void broadcast_block_action(Server& server, Player& actor, uint8_t action, int32_t x, int32_t y, int32_t z);
// The build and spade timing rules of one timer. Staff hear of a failure.
bool check_block_speed(Server& server, Player& player, uint64_t now, BlockTimer timer, bool from_spade_hit);

// After a placement: lifts the first base or intel that a new block now fills by one cell.
void raise_objects(Server& server);
// After every block change: intels and bases without support fall until they
// rest on something, at the bottom layer at the latest.
void settle_objects(Server& server);

// Places a block of the colour (0xRRGGBB) in every world: the server's, every
// client's in the game and, queued, every loading client's. False outside the map.
bool set_block_for_all(Server& server, Vector3i cell, uint32_t color);
// Takes a block away in every world, with the floating blocks that fall after
// it, by the destroy rule (nothing below the destructible layers). False when
// the cell is outside the map, empty or not destructible.
bool clear_block_for_all(Server& server, Vector3i cell);

// The two above without their own journal batch, for callers that make many
// changes and charge them together (an undo). Blocks of one colour: the
// colour is lent once for the whole run; returns the number placed. A take
// is a destroy: false when clear_block_for_all would refuse it.
size_t place_blocks_for_all(Server& server, std::span<const Vector3i> cells, uint32_t color);
bool take_block_for_all(Server& server, Vector3i cell);
