// The voxel world: X * Y * Z cells, one 32-bit block word each.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Block word: bits 0-7 blue, 8-15 green, 16-23 red, bit 24 solid.
constexpr uint32_t BLOCK_SOLID_BIT = 0x01000000u;
constexpr uint32_t BLOCK_DEFAULT_SOLID = 0x01674028u;
constexpr uint32_t BLOCK_REMOVED = 0x00674028u;

// One change of a cell as the store made it, for the grief journal: the
// cell's index into Map::blocks and its block word before and after.
struct CellChange {
    uint32_t cell = 0;
    uint32_t before = 0, after = 0;
    uint32_t fell = 0;  // 1: taken by the floating rule
};

// The bytes a store was decoded from, and where each column starts in them
// (file order: y * size_x + x; UINT32_MAX for a column the decode never
// reached, which stands as solid ground), so that the store can be brought
// back to them by decoding only the columns changed since.
struct MapSource {
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> starts;
};

struct Map {
    uint16_t size_x = 0, size_y = 0, size_z = 0;
    // Size of the last .vxl file read, or of the last stream written.
    uint32_t vxl_size = 0;
    // X*Y*Z words, z fastest, then y, then x, in one allocation: a cell is
    // one multiply-add from the base, with no bounds arithmetic.
    std::vector<uint32_t> blocks;
    // Advanced by every change to the store, so cached serialisations can be reused.
    uint64_t version = 0;
    // Which store this is: a number drawn afresh from one count for the whole
    // process at every allocation, decode and release, so that generation and
    // version together name one state of one world.
    uint64_t generation = 0;

    // The journal of changes made through map_set_block and map_remove_block,
    // so a serialisation can be brought up to date column by column: each
    // changed column once (as x * size_y + y), marked in changed_mark. It
    // holds every change from version journal_base on while journal_version
    // equals version; a version advanced any other way breaks it.
    std::vector<uint32_t> changed_columns;
    std::vector<uint64_t> changed_mark;
    uint64_t journal_base = 0;
    uint64_t journal_version = 0;

    // Off by default (the load tool's worlds, tests): the server turns it on
    // for its match map, and every change of a cell's state is then kept in
    // cell_changes until the event stream takes the batch.
    bool record_changes = false;
    std::vector<CellChange> cell_changes;
    // Every column changed through map_set_block and map_remove_block since
    // the store was last decoded or allocated, one bit each (as x * size_y +
    // y), never cleared by the stream: complete while touched_version equals
    // version. With source, what a decode of the source needs to write again.
    std::vector<uint64_t> touched_mark;
    uint64_t touched_version = 0;
    // What the store was last decoded from, when the decoder was handed it
    // to keep; any other decode, allocation or release drops it.
    std::shared_ptr<const MapSource> source;

    bool loaded() const { return !blocks.empty(); }
    uint32_t* column(int x, int y) { return blocks.data() + (size_t(x) * size_y + size_t(y)) * size_z; }
    const uint32_t* column(int x, int y) const { return blocks.data() + (size_t(x) * size_y + size_t(y)) * size_z; }
    bool in_bounds(int64_t x, int64_t y, int64_t z) const {
        return x >= 0 && y >= 0 && z >= 0 && x < size_x && y < size_y && z < size_z;
    }
};

// Records that column (x, y) changed, with the version step of the change.
inline void map_note_change(Map& m, int x, int y) {
    const bool intact = m.journal_version == m.version;
    const bool traced = m.touched_version == m.version;
    m.version++;
    const size_t column = size_t(x) * m.size_y + size_t(y);
    const size_t word = column >> 6;
    const uint64_t bit = uint64_t(1) << (column & 63);
    if (traced) {
        m.touched_version = m.version;
        if (word >= m.touched_mark.size()) m.touched_mark.resize((size_t(m.size_x) * m.size_y + 63) / 64);
        m.touched_mark[word] |= bit;
    }
    if (!intact) return;
    m.journal_version = m.version;
    if (word >= m.changed_mark.size()) m.changed_mark.resize((size_t(m.size_x) * m.size_y + 63) / 64);
    if (m.changed_mark[word] & bit) return;
    m.changed_mark[word] |= bit;
    m.changed_columns.push_back(uint32_t(column));
}
// True when the journal holds every change since journal_base.
inline bool map_journal_intact(const Map& m) { return m.journal_version == m.version; }
// Empties the journal: from now on it counts from the current version.
void map_clear_journal(Map& m);

// Accessors take cells the caller has checked against the bounds.
inline bool map_is_solid(const Map& m, int x, int y, int z) { return (m.column(x, y)[z] & BLOCK_SOLID_BIT) != 0; }
inline uint32_t map_get_color(const Map& m, int x, int y, int z) { return m.column(x, y)[z] & 0xFFFFFFu; }
// Keeps a change for the journal; two air words are the same state whatever their colour.
void map_record_change(Map& m, int x, int y, int z, uint32_t before, uint32_t after, bool fell);
inline void map_write_cell(Map& m, int x, int y, int z, uint32_t word, bool fell) {
    uint32_t& cell = m.column(x, y)[z];
    const uint32_t before = cell;
    cell = word;
    map_note_change(m, x, y);
    if (m.record_changes) map_record_change(m, x, y, z, before, word, fell);
}
inline void map_set_block(Map& m, int x, int y, int z, uint32_t color) {
    map_write_cell(m, x, y, z, (color & 0xFFFFFFu) | BLOCK_SOLID_BIT, false);
}
inline void map_remove_block(Map& m, int x, int y, int z) { map_write_cell(m, x, y, z, BLOCK_REMOVED, false); }
// A removal by the floating rule: the cell fell because of another's removal.
inline void map_drop_block(Map& m, int x, int y, int z) { map_write_cell(m, x, y, z, BLOCK_REMOVED, true); }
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

// Where a decode stopped on a malformed file: the column in file order.
struct VxlDecodeError {
    int x = 0, y = 0;
};

// The largest .vxl file a map of this size may be loaded from.
inline uint64_t map_file_limit(uint16_t x, uint16_t y, uint16_t z) { return uint64_t(x) * y * (z / 2) * 8; }

// The messages map_load_vxl writes after reading a file it could open, in
// their order: for a world read the same way elsewhere (the next map, made
// ahead of the reset that uses it).
void map_log_read(const std::string& path, bool malformed, const VxlDecodeError& where);

// Frees any loaded world, allocates one of the given size and decodes the file.
// name is the map name (for messages); path the file to read. A failed load
// leaves no store; what follows from it is for the caller to decide.
[[nodiscard]] MapLoadResult map_load_vxl(Map& m, const std::string& path, const std::string& name, uint16_t x,
                                         uint16_t y, uint16_t z);
// Serialises every column into a VXL byte stream; stores its length in vxl_size.
std::vector<uint8_t> map_write_vxl(Map& m);
// Appends columns x_begin to x_end - 1 of row y, serialised exactly as they
// stand in map_write_vxl's stream (which runs y outer, x inner), to out; when
// ends is given, also the offset in out just past each of them.
void map_write_row(const Map& m, int y, int x_begin, int x_end, std::vector<uint8_t>& out,
                   std::vector<uint32_t>* ends = nullptr);

// Decodes a VXL stream into the already sized store (size_x/y/z set; blocks is
// sized here if it does not match). Never reads past len nor writes outside a
// column. Returns false on a malformed stream: the columns decoded so far are
// kept and every column not reached is solid ground of the default colour.
// When starts is given, it is filled as MapSource::starts for these bytes
// (left empty for a stream of 4 GiB or more).
bool map_decode_vxl(Map& m, const uint8_t* data, size_t len, VxlDecodeError* error = nullptr,
                    std::vector<uint32_t>* starts = nullptr);
// Decodes again from source the columns of m marked in touched_mark, in a
// store of the source's size: the store then holds what a whole decode of
// the source gives, when every change since that decode was traced. Changes
// neither version nor the marks.
void map_redecode_touched(Map& m, const MapSource& source);

// Gives the store size_x*size_y*size_z words of the given value, asking for
// large pages. Throws std::bad_alloc when the machine cannot hold it.
void map_allocate(Map& m, uint32_t value);
