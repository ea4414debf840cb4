// The serialiser written the plain way, cell by cell, as the oracle that the
// fast one in world/map.cpp must match byte for byte (tests and the fuzzer).
#pragma once

#include <cstdint>
#include <vector>

#include "world/map.h"

inline std::vector<uint8_t> reference_write_vxl(const Map& m) {
    std::vector<uint8_t> out;
    const int Z = m.size_z;
    auto color = [&](int x, int y, int z) {
        uint32_t c = map_get_color(m, x, y, z);
        out.insert(out.end(), {uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16), 0xFF});
    };
    for (int y = 0; y < m.size_y; ++y)
        for (int x = 0; x < m.size_x; ++x) {
            int z = 0;
            while (z < Z) {
                int air_start = z;
                while (z < Z && !map_is_solid(m, x, y, z)) ++z;
                int top_start = z;
                while (z < Z && map_is_surface(m, x, y, z)) ++z;
                int top_end = z;
                while (z < Z && map_is_solid(m, x, y, z) && !map_is_surface(m, x, y, z)) ++z;
                int bottom_start = z;
                int z2 = z;
                while (z2 < Z && map_is_surface(m, x, y, z2)) ++z2;
                // Surface cells that reach the bottom become the next (last) span's top colours.
                if (z2 != Z) z = z2;
                int bottom_end = z;
                int top_len = top_end - top_start, bottom_len = bottom_end - bottom_start;
                out.insert(out.end(), {uint8_t(z == Z ? 0 : top_len + bottom_len + 1), uint8_t(top_start),
                                       uint8_t(top_end - 1), uint8_t(air_start)});
                for (int i = top_start; i < top_end; ++i) color(x, y, i);
                for (int i = bottom_start; i < bottom_end; ++i) color(x, y, i);
            }
        }
    return out;
}
