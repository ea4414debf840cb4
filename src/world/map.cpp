#include "world/map.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "log/log.h"

int map_top_z(const Map& m, int x, int y) {
    if (!m.loaded() || !m.in_bounds(x, y, 0)) return 0;
    const uint32_t* col = m.column(x, y);
    for (int z = 0; z < m.size_z; ++z)
        if (col[z] & BLOCK_SOLID_BIT) return z;
    return 0;
}

bool map_is_surface(const Map& m, int x, int y, int z) {
    if (!map_is_solid(m, x, y, z)) return false;
    if (z == 0) return true;
    if (x > 0 && !map_is_solid(m, x - 1, y, z)) return true;
    if (x + 1 < m.size_x && !map_is_solid(m, x + 1, y, z)) return true;
    if (y > 0 && !map_is_solid(m, x, y - 1, z)) return true;
    if (y + 1 < m.size_y && !map_is_solid(m, x, y + 1, z)) return true;
    if (!map_is_solid(m, x, y, z - 1)) return true;
    if (z + 1 < m.size_z && !map_is_solid(m, x, y, z + 1)) return true;
    return false;
}

// ---------------------------------------------------------------------------
// Decoding

namespace {

inline uint32_t read_color(const uint8_t* p) {
    return (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16) | BLOCK_SOLID_BIT;
}

// Decodes one column starting at pos; on success pos moves to the next
// column. Every read is checked against len and every write against Z.
bool decode_column(uint32_t* col, uint32_t size_z, const uint8_t* data, size_t len, size_t& pos) {
    std::fill(col, col + size_z, BLOCK_DEFAULT_SOLID);
    size_t p = pos;
    uint32_t z = 0;
    for (;;) {
        if (p > len || len - p < 4) return false;
        const uint32_t n = data[p], s_top = data[p + 1], e_top = data[p + 2];
        if (s_top > z) {
            if (s_top > size_z) return false;
            for (uint32_t i = z; i < s_top; ++i) col[i] &= ~BLOCK_SOLID_BIT;
        }
        const uint32_t s = std::max(s_top, z);
        const uint32_t top_len = uint8_t(e_top - s_top + 1);
        size_t c = p + 4;
        if (s <= e_top) {
            if (e_top >= size_z) return false;
            const size_t count = e_top - s + 1;
            if ((len - c) / 4 < count) return false;
            for (uint32_t i = s; i <= e_top; ++i, c += 4) col[i] = read_color(data + c);
        }
        if (n == 0) {
            pos = p + 4 * (size_t(top_len) + 1);
            return true;
        }
        if ((len - p) / 4 < n) return false;
        p += 4 * size_t(n);
        if (len - p < 4) return false;
        const uint32_t a = data[p + 3];
        const uint32_t bottom_start = uint8_t(a - uint8_t(n - 1 - top_len));
        if (bottom_start < a) {
            if (a > size_z) return false;
            const size_t count = a - bottom_start;
            if (c > len || (len - c) / 4 < count) return false;
            for (uint32_t i = bottom_start; i < a; ++i, c += 4) col[i] = read_color(data + c);
            z = a;
        } else {
            z = bottom_start;
        }
    }
}

}  // namespace

bool map_decode_vxl(Map& m, const uint8_t* data, size_t len, VxlDecodeError* error) {
    const size_t cells = size_t(m.size_x) * m.size_y * m.size_z;
    if (m.blocks.size() != cells) m.blocks.assign(cells, 0);
    m.version++;
    if (cells == 0) return true;

    size_t pos = 0;
    for (int y = 0; y < m.size_y; ++y)
        for (int x = 0; x < m.size_x; ++x) {
            if (decode_column(m.column(x, y), m.size_z, data, len, pos)) continue;
            if (error) *error = VxlDecodeError{x, y};
            // Columns never reached stand as solid ground rather than holes.
            for (int y2 = y; y2 < m.size_y; ++y2)
                for (int x2 = (y2 == y ? x + 1 : 0); x2 < m.size_x; ++x2) {
                    uint32_t* col = m.column(x2, y2);
                    std::fill(col, col + m.size_z, BLOCK_DEFAULT_SOLID);
                }
            return false;
        }
    if (pos > len) {
        // The last column claims more bytes than the file holds; what it
        // names was decoded within the buffer, so only report it.
        if (error) *error = VxlDecodeError{m.size_x - 1, m.size_y - 1};
        return false;
    }
    return true;
}

namespace {

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};

void free_store(Map& m) {
    std::vector<uint32_t>().swap(m.blocks);
    m.version++;
}

}  // namespace

bool map_load_vxl(Map& m, const std::string& path, const std::string& name, uint16_t x, uint16_t y,
                  uint16_t z) {
    free_store(m);

    std::unique_ptr<FILE, FileCloser> file(fopen(path.c_str(), "rb"));
    if (!file) {
        int err = errno;
        log_error(stderr, "\e[0;31mERROR: Unable to open map at path %s with error: %s%s", path.c_str(),
                  strerror(err), LOG_END);
        exit(1);
    }

    long file_size = -1;
    if (fseek(file.get(), 0, SEEK_END) == 0) file_size = ftell(file.get());
    rewind(file.get());
    if (file_size < 0) file_size = 0;  // unseekable: treated as an empty read
    m.vxl_size = uint32_t(std::min<uint64_t>(uint64_t(file_size), UINT32_MAX));

    m.size_x = x;
    m.size_y = y;
    m.size_z = z;

    const uint64_t limit = uint64_t(x) * y * (z / 2) * 8;
    if (uint64_t(file_size) > limit) {
        log_error(stderr,
                  "\e[0;31mERROR: Map file %s.vxl is larger then maximum VXL size of X: %d, Y: %d, Z: %d. "
                  "Please set the correct map size in libgridstone%s",
                  name.c_str(), int(x), int(y), int(z), LOG_END);
        free_store(m);
        return false;
    }

    std::vector<uint8_t> buffer;
    try {
        m.blocks.assign(size_t(x) * y * z, 0);
        buffer.resize(size_t(file_size));
    } catch (const std::bad_alloc&) {
        // A map size in the settings that this machine cannot hold.
        log_error(stderr, "\e[0;31mERROR: Not enough memory for map %s of X: %d, Y: %d, Z: %d%s", name.c_str(),
                  int(x), int(y), int(z), LOG_END);
        free_store(m);
        return false;
    }

    size_t got = buffer.empty() ? 0 : fread(buffer.data(), 1, buffer.size(), file.get());
    log_print("\e[0;32mSTATUS: Finished loading map%s", LOG_END);
    file.reset();
    log_print("\e[0;32mSTATUS: Transforming map from VXL%s", LOG_END);

    VxlDecodeError where;
    if (!map_decode_vxl(m, buffer.data(), got, &where))
        log_print("\e[0;33mWARNING: Map file %s is malformed at column (%d, %d); keeping what was decoded, "
                  "the rest is solid ground%s",
                  path.c_str(), where.x, where.y, LOG_END);
    log_print("\e[0;32mSTATUS: Finished transforming map%s", LOG_END);
    return true;
}

// ---------------------------------------------------------------------------
// Serialising

namespace {

// A column never needs more than 8 bytes per cell: each span covers at least
// one cell, with one 4-byte header, and each cell carries at most one colour.
inline size_t column_bound(uint32_t size_z) { return 8 * size_t(size_z) + 8; }

class Output {
public:
    explicit Output(size_t initial) : buf_(initial) {}
    // Makes room for one more column.
    uint8_t* reserve(size_t need) {
        if (buf_.size() - len_ < need) buf_.resize(std::max(buf_.size() * 2, len_ + need));
        return buf_.data() + len_;
    }
    void advance(size_t n) { len_ += n; }
    std::vector<uint8_t> finish() {
        buf_.resize(len_);
        buf_.shrink_to_fit();
        return std::move(buf_);
    }
    size_t size() const { return len_; }

private:
    std::vector<uint8_t> buf_;
    size_t len_ = 0;
};

inline uint8_t* put_color(uint8_t* o, uint32_t word) {
    o[0] = uint8_t(word);
    o[1] = uint8_t(word >> 8);
    o[2] = uint8_t(word >> 16);
    o[3] = 0xFF;
    return o + 4;
}

inline uint8_t* put_span(uint8_t* o, const uint32_t* col, uint32_t size_z, uint32_t z, uint32_t air_start,
                         uint32_t top_start, uint32_t top_end, uint32_t bottom_start, uint32_t bottom_end) {
    const uint32_t top_len = top_end - top_start, bottom_len = bottom_end - bottom_start;
    o[0] = z == size_z ? 0 : uint8_t(top_len + bottom_len + 1);
    o[1] = uint8_t(top_start);
    o[2] = uint8_t(top_end - 1);
    o[3] = uint8_t(air_start);
    o += 4;
    for (uint32_t i = top_start; i < top_end; ++i) o = put_color(o, col[i]);
    for (uint32_t i = bottom_start; i < bottom_end; ++i) o = put_color(o, col[i]);
    return o;
}

// Any height: the surface test cell by cell.
void write_columns_generic(const Map& m, Output& out) {
    const uint32_t size_z = m.size_z;
    for (int y = 0; y < m.size_y; ++y)
        for (int x = 0; x < m.size_x; ++x) {
            const uint32_t* col = m.column(x, y);
            uint8_t* start = out.reserve(column_bound(size_z));
            uint8_t* o = start;
            uint32_t z = 0;
            while (z < size_z) {
                const uint32_t air_start = z;
                while (z < size_z && !(col[z] & BLOCK_SOLID_BIT)) ++z;
                const uint32_t top_start = z;
                while (z < size_z && map_is_surface(m, x, y, int(z))) ++z;
                const uint32_t top_end = z;
                while (z < size_z && (col[z] & BLOCK_SOLID_BIT) && !map_is_surface(m, x, y, int(z))) ++z;
                const uint32_t bottom_start = z;
                uint32_t z2 = z;
                while (z2 < size_z && map_is_surface(m, x, y, int(z2))) ++z2;
                if (z2 < size_z) z = z2;
                o = put_span(o, col, size_z, z, air_start, top_start, top_end, bottom_start, z);
            }
            out.advance(size_t(o - start));
        }
}

// First z >= from whose bit is set in mask, or size_z when there is none.
inline uint32_t next_set(uint64_t mask, uint32_t from, uint32_t size_z) {
    if (from >= 64) return size_z;
    const uint64_t rest = mask >> from;
    if (rest == 0) return size_z;
    return std::min<uint32_t>(from + uint32_t(std::countr_zero(rest)), size_z);
}

// Heights up to 64: a column's solid cells fit one word, so the surface test
// runs on whole columns with bit operations.
void write_columns_masked(const Map& m, Output& out) {
    const uint32_t size_x = m.size_x, size_y = m.size_y, size_z = m.size_z;
    const uint64_t full = size_z == 64 ? ~uint64_t(0) : (uint64_t(1) << size_z) - 1;

    std::vector<uint64_t> solid(size_t(size_x) * size_y);
    const uint32_t* word = m.blocks.data();
    for (size_t i = 0; i < solid.size(); ++i, word += size_z) {
        uint64_t mask = 0;
        for (uint32_t z = 0; z < size_z; ++z) mask |= uint64_t((word[z] >> 24) & 1) << z;
        solid[i] = mask;
    }

    for (uint32_t y = 0; y < size_y; ++y)
        for (uint32_t x = 0; x < size_x; ++x) {
            const size_t i = size_t(x) * size_y + y;
            const uint64_t s = solid[i];
            const uint64_t air = ~s & full;
            // Neighbours outside the map count as solid; so does the cell below the bottom.
            uint64_t open = 1 | (air << 1) | (air >> 1);
            if (x > 0) open |= ~solid[i - size_y];
            if (x + 1 < size_x) open |= ~solid[i + size_y];
            if (y > 0) open |= ~solid[i - 1];
            if (y + 1 < size_y) open |= ~solid[i + 1];
            const uint64_t surface = s & open & full;
            const uint64_t not_surface = ~surface & full;
            const uint64_t air_or_surface = air | surface;

            const uint32_t* col = m.column(int(x), int(y));
            uint8_t* start = out.reserve(column_bound(size_z));
            uint8_t* o = start;
            uint32_t z = 0;
            while (z < size_z) {
                const uint32_t air_start = z;
                z = next_set(s, z, size_z);
                const uint32_t top_start = z;
                z = next_set(not_surface, z, size_z);
                const uint32_t top_end = z;
                z = next_set(air_or_surface, z, size_z);
                const uint32_t bottom_start = z;
                const uint32_t z2 = next_set(not_surface, z, size_z);
                if (z2 < size_z) z = z2;
                o = put_span(o, col, size_z, z, air_start, top_start, top_end, bottom_start, z);
            }
            out.advance(size_t(o - start));
        }
}

}  // namespace

std::vector<uint8_t> map_write_vxl(Map& m) {
    Output out(size_t(m.size_x) * m.size_y * (m.size_z / 2));
    if (m.loaded()) {
        if (m.size_z <= 64)
            write_columns_masked(m, out);
        else
            write_columns_generic(m, out);
    }
    m.vxl_size = uint32_t(std::min<size_t>(out.size(), UINT32_MAX));
    return out.finish();
}
