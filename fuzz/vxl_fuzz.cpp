// Feeds arbitrary bytes to the VXL decoder. The first byte picks the world
// size; the rest is the file. Whatever was decoded must serialise like the
// plain algorithm and survive a second decode unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "reference_vxl.h"
#include "world/map.h"

namespace {

struct Size {
    uint16_t x, y, z;
};
// Bit-mask heights (64 and below) and the cell-by-cell path (above 64).
constexpr Size SIZES[] = {{4, 4, 64}, {1, 1, 64}, {3, 5, 16}, {8, 2, 63}, {2, 3, 100}, {2, 2, 255}, {6, 6, 1}};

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
    if (out != reference_write_vxl(m)) abort();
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
