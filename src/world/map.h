// The voxel world: X * Y * Z cells, one 32-bit block word each.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Block word: bits 0-7 blue, 8-15 green, 16-23 red, bit 24 solid.
constexpr uint32_t BLOCK_SOLID_BIT = 0x01000000u;
constexpr uint32_t BLOCK_DEFAULT_SOLID = 0x01674028u;
constexpr uint32_t BLOCK_REMOVED = 0x00674028u;

struct Map {
    uint16_t size_x = 0, size_y = 0, size_z = 0;
    // Size of the last .vxl file read, or of the last stream written.
    uint32_t vxl_size = 0;
    // X*Y*Z words, z fastest, then y, then x.
    std::vector<uint32_t> blocks;
    // Advanced by every change to the store, so cached serialisations can be reused.
    uint64_t version = 0;

    bool loaded() const { return !blocks.empty(); }
    uint32_t* column(int x, int y) { return blocks.data() + (size_t(x) * size_y + size_t(y)) * size_z; }
    const uint32_t* column(int x, int y) const {
        return blocks.data() + (size_t(x) * size_y + size_t(y)) * size_z;
    }
    bool in_bounds(int64_t x, int64_t y, int64_t z) const {
        return x >= 0 && y >= 0 && z >= 0 && x < size_x && y < size_y && z < size_z;
    }
};
