// Feeds arbitrary bytes to the VXL decoder. The first byte picks the world
// size; the rest is the file. Whatever was decoded must serialise like the
// plain algorithm and survive a second decode unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "world/map.h"

namespace {

struct Size {
    uint16_t x, y, z;
};
// Bit-mask heights (64 and below) and the cell-by-cell path (above 64).
constexpr Size SIZES[] = {{4, 4, 64}, {1, 1, 64}, {3, 5, 16}, {8, 2, 63}, {2, 3, 100}, {2, 2, 255}, {6, 6, 1}};

std::vector<uint8_t> plain_write(const Map& m) {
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
                int bottom_start = z, z2 = z;
                while (z2 < Z && map_is_surface(m, x, y, z2)) ++z2;
                if (z2 != Z) z = z2;
                int top_len = top_end - top_start, bottom_len = z - bottom_start;
                out.insert(out.end(), {uint8_t(z == Z ? 0 : top_len + bottom_len + 1), uint8_t(top_start),
                                       uint8_t(top_end - 1), uint8_t(air_start)});
                for (int i = top_start; i < top_end; ++i) color(x, y, i);
                for (int i = bottom_start; i < z; ++i) color(x, y, i);
            }
        }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const Size s = SIZES[data[0] % (sizeof SIZES / sizeof SIZES[0])];
    // An exact-size copy, so that any read past the end is caught.
    std::vector<uint8_t> file(data + 1, data + size);

    Map m;
    m.size_x = s.x;
    m.size_y = s.y;
    m.size_z = s.z;
    map_decode_vxl(m, file.data(), file.size());
    for (uint32_t word : m.blocks)
        if (word >> 25) abort();  // bits 25-31 never set

    std::vector<uint8_t> out = map_write_vxl(m);
    if (out != plain_write(m)) abort();
    if (m.vxl_size != out.size()) abort();

    Map back;
    back.size_x = s.x;
    back.size_y = s.y;
    back.size_z = s.z;
    // Heights above 255 do not fit the format's bytes; all sizes here do.
    if (!map_decode_vxl(back, out.data(), out.size())) abort();
    if (map_write_vxl(back) != out) abort();
    return 0;
}
