// What the block changes do to a map: a placed block, the spade, the spade
// dig, a grenade's hole and a line, with the floating blocks that fall after
// every removal. Functions of the map alone: the server applies them once its
// checks pass, and the load tool applies the changes the server relays.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/types.h"

struct Map;
struct FloatingScratch;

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
// The six face neighbours of a cell, in the order the clients visit them.
constexpr Vector3i BLOCK_FACES[6] = {{0, 0, -1}, {0, -1, 0}, {0, 1, 0}, {-1, 0, 0}, {1, 0, 0}, {0, 0, 1}};

// The cells of a line from start to end, start first, 6-connected, at most
// MAX_LINE_CELLS; a step off the map ends it. Both ends must lie inside the
// map. Returns the number written.
size_t line_cells(const Map& map, Vector3i start, Vector3i end, std::array<Vector3i, MAX_LINE_CELLS>& out);

// After a removal at (x, y, z): the floating check on each face neighbour
// that can be destroyed, in the order the clients use.
void drop_floating_around(Map& map, FloatingScratch& scratch, int32_t x, int32_t y, int32_t z);

// A block of the colour at the cell (nothing outside the map).
void place_cell(Map& map, Vector3i cell, uint32_t color);
void place_cells(Map& map, std::span<const Vector3i> cells, uint32_t color);
// The cell taken, then the floating checks around it; nothing below
// LOWEST_DESTRUCTIBLE_Z or outside the map.
void destroy_cell(Map& map, FloatingScratch& scratch, Vector3i cell);
// The spade dig: the column z - 1, z, z + 1 under the same rule, cell by cell.
void spade_dig_cells(Map& map, FloatingScratch& scratch, Vector3i cell);
// A grenade's hole for a blast at `at`: the 3 x 3 x 3 cells around it, layer
// by layer, each layer followed by the floating checks on the ring around the
// hole. Within a cell of the map's side nothing is removed or checked.
void blast_cells(Map& map, FloatingScratch& scratch, Vector3f at);

// A relayed BlockAction as every client applies it. A grenade's action gives
// only the cell of the blast: the hole is made for a blast at its centre,
// which takes the cells the server took. Other actions change nothing.
void apply_block_action(Map& map, FloatingScratch& scratch, uint8_t action, Vector3i cell, uint32_t color);
// A relayed BlockLine: the line's cells, when both ends lie inside the map.
// Returns the number of cells placed.
size_t apply_block_line(Map& map, Vector3i start, Vector3i end, uint32_t color);
