// Float coordinates of things in flight as cell indices that any float,
// NaN included, maps to safely.
#pragma once

#include <cmath>
#include <cstdint>

// Far beyond any map, yet far from overflowing the arithmetic done on it.
constexpr int64_t CELL_COORD_LIMIT = 4'000'000'000;

// A float cut towards zero as a whole number; values past any map (and NaN)
// land past CELL_COORD_LIMIT's side of it, where nothing is solid.
inline int64_t trunc_to_cell(float v) {
    if (!(v > -float(CELL_COORD_LIMIT))) return -CELL_COORD_LIMIT;
    if (!(v < float(CELL_COORD_LIMIT))) return CELL_COORD_LIMIT;
    return int64_t(v);
}
// The same, rounded down.
inline int64_t floor_to_cell(float v) { return trunc_to_cell(std::floor(v)); }
