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
    // X*Y*Z words, z fastest, then y, then x, in one allocation: a cell is
    // one multiply-add from the base, with no bounds arithmetic.
    std::vector<uint32_t> blocks;
    // Advanced by every change to the store, so cached serialisations can be reused.
    uint64_t version = 0;

    bool loaded() const { return !blocks.empty(); }
    uint32_t* column(int x, int y) { return blocks.data() + (size_t(x) * size_y + size_t(y)) * size_z; }
    const uint32_t* column(int x, int y) const { return blocks.data() + (size_t(x) * size_y + size_t(y)) * size_z; }
    bool in_bounds(int64_t x, int64_t y, int64_t z) const {
        return x >= 0 && y >= 0 && z >= 0 && x < size_x && y < size_y && z < size_z;
    }
};

// Accessors take cells the caller has checked against the bounds.
inline bool map_is_solid(const Map& m, int x, int y, int z) { return (m.column(x, y)[z] & BLOCK_SOLID_BIT) != 0; }
inline uint32_t map_get_color(const Map& m, int x, int y, int z) { return m.column(x, y)[z] & 0xFFFFFFu; }
inline void map_set_block(Map& m, int x, int y, int z, uint32_t color) {
    m.column(x, y)[z] = (color & 0xFFFFFFu) | BLOCK_SOLID_BIT;
    m.version++;
}
inline void map_remove_block(Map& m, int x, int y, int z) {
    m.column(x, y)[z] = BLOCK_REMOVED;
    m.version++;
}
// First solid z of the column from the top; 0 when there is none or (x, y) is outside the map.
int map_top_z(const Map& m, int x, int y);
bool map_is_surface(const Map& m, int x, int y, int z);

// Why a load failed. Each failure has been logged by the time the load returns.
enum class MapLoadError : uint8_t {
    None,
    Unopenable,  // the file could not be opened
    TooLarge,    // the file is larger than a map of the given size can be
    NoMemory,    // the store or the read buffer could not be allocated
};

struct MapLoadResult {
    MapLoadError error = MapLoadError::None;
    explicit operator bool() const { return error == MapLoadError::None; }
};

// Frees any loaded world, allocates one of the given size and decodes the file.
// name is the map name (for messages); path the file to read. A failed load
// leaves no store; what follows from it is for the caller to decide.
[[nodiscard]] MapLoadResult map_load_vxl(Map& m, const std::string& path, const std::string& name, uint16_t x,
                                         uint16_t y, uint16_t z);
// Serialises every column into a VXL byte stream; stores its length in vxl_size.
std::vector<uint8_t> map_write_vxl(Map& m);

// Where a decode stopped on a malformed file: the column in file order.
struct VxlDecodeError {
    int x = 0, y = 0;
};
// Decodes a VXL stream into the already sized store (size_x/y/z set; blocks is
// sized here if it does not match). Never reads past len nor writes outside a
// column. Returns false on a malformed stream: the columns decoded so far are
// kept and every column not reached is solid ground of the default colour.
bool map_decode_vxl(Map& m, const uint8_t* data, size_t len, VxlDecodeError* error = nullptr);

// Gives the store size_x*size_y*size_z words of the given value, asking for
// large pages. Throws std::bad_alloc when the machine cannot hold it.
void map_allocate(Map& m, uint32_t value);
