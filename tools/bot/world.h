// The world as the bots see it: one copy of the map for all of them, kept up
// to date from the block changes the server relays by the server's own
// block effects, and the map each bot runs the server's movement rules on.
#pragma once

#include <cstdint>
#include <optional>

#include "protocol/packets.h"
#include "world/block_effects.h"
#include "world/floating.h"
#include "world/map.h"

// The building limits the server keeps, with room for the clock of a busy
// loop: reach in whole cells, and the quiet time each action needs after
// the last build, spade hit and spade dig.
constexpr float BUILD_REACH = 4.5f;  // the server takes trunc(distance) <= 4
constexpr int64_t BUILD_GAP_MS = 600;
constexpr int64_t SPADE_HIT_GAP_MS = 300;
constexpr int64_t SPADE_DIG_GAP_MS = 1100;
constexpr int64_t LINE_GAP_MS = 600;
constexpr uint8_t FULL_BLOCK_STOCK = 50;

class SharedWorld {
  public:
    SharedWorld() = default;
    SharedWorld(const SharedWorld&) = delete;
    SharedWorld& operator=(const SharedWorld&) = delete;

    bool has_map() const { return map_.loaded(); }
    const Map& map() const { return map_; }

    // The map as one bot decoded it becomes everyone's.
    void install(Map&& map);
    // The server has started a new map (a world reset); the old one is gone.
    void drop();

    void apply(const pkt::BlockAction& action, uint32_t color);
    void apply(const pkt::BlockLine& line, uint32_t color);

  private:
    Map map_;
    FloatingScratch scratch_;
};

// A cell within reach of a player at `from` to build on: air, inside the map,
// on top of solid ground, and not where the player's own body is.
// `pick` draws offsets; nullopt when no try found one.
template <class Pick>
std::optional<Vector3i> find_build_cell(const Map& map, Vector3f from, Pick&& pick, int tries = 16);
// A solid cell within reach that the spade can take: the top of a column,
// above the layers that cannot be destroyed.
template <class Pick>
std::optional<Vector3i> find_dig_cell(const Map& map, Vector3f from, Pick&& pick, int tries = 16);

float distance_to_cell(Vector3f from, Vector3i cell);

// ---- implementation of the templates --------------------------------------

template <class Pick>
std::optional<Vector3i> find_build_cell(const Map& map, Vector3f from, Pick&& pick, int tries) {
    if (!map.loaded()) return std::nullopt;
    for (int t = 0; t < tries; ++t) {
        const int dx = pick(-3, 3), dy = pick(-3, 3);
        // The body is 0.9 wide around the position: keep out of its columns.
        if (dx >= -1 && dx <= 1 && dy >= -1 && dy <= 1) continue;
        const int x = int(from.x) + dx, y = int(from.y) + dy;
        if (!map.in_bounds(x, y, 0)) continue;
        const int top = map_top_z(map, x, y);
        if (top < 1 || !map_is_solid(map, x, y, top)) continue;
        Vector3i cell{x, y, top - 1};
        if (distance_to_cell(from, cell) < BUILD_REACH) return cell;
    }
    return std::nullopt;
}

template <class Pick>
std::optional<Vector3i> find_dig_cell(const Map& map, Vector3f from, Pick&& pick, int tries) {
    if (!map.loaded()) return std::nullopt;
    for (int t = 0; t < tries; ++t) {
        const int x = int(from.x) + pick(-2, 2), y = int(from.y) + pick(-2, 2);
        if (!map.in_bounds(x, y, 0)) continue;
        const int top = map_top_z(map, x, y);
        if (top > LOWEST_DESTRUCTIBLE_Z || !map_is_solid(map, x, y, top)) continue;
        Vector3i cell{x, y, top};
        if (distance_to_cell(from, cell) < BUILD_REACH) return cell;
    }
    return std::nullopt;
}
