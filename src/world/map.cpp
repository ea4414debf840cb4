#include "world/map.h"

#include <sys/mman.h>
#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <unistd.h>

#include "log/log.h"

namespace {

std::atomic<uint64_t> last_generation{0};

// A new store: a generation no other store has had, and an empty journal.
void begin_generation(Map& m) {
    m.generation = last_generation.fetch_add(1, std::memory_order_relaxed) + 1;
    m.changed_columns.clear();
    m.changed_mark.assign((size_t(m.size_x) * m.size_y + 63) / 64, 0);
    m.journal_base = m.journal_version = m.version;
    // A world decoded or allocated afresh is no change of cells.
    m.cell_changes.clear();
    m.touched_mark.assign((size_t(m.size_x) * m.size_y + 63) / 64, 0);
    m.touched_version = m.version;
    m.source.reset();
}

}  // namespace

void map_record_change(Map& m, int x, int y, int z, uint32_t before, uint32_t after, bool fell) {
    if (before == after || ((before | after) & BLOCK_SOLID_BIT) == 0) return;
    const uint32_t cell = uint32_t((size_t(x) * m.size_y + size_t(y)) * m.size_z + size_t(z));
    m.cell_changes.push_back(CellChange{.cell = cell, .before = before, .after = after, .fell = fell ? 1u : 0u});
}

void map_clear_journal(Map& m) {
    for (uint32_t column : m.changed_columns) m.changed_mark[column >> 6] = 0;
    m.changed_columns.clear();
    if (!map_journal_intact(m)) std::fill(m.changed_mark.begin(), m.changed_mark.end(), 0);
    m.journal_base = m.journal_version = m.version;
}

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

// Runs of one word, four at a time where the processor allows.
inline void fill_words(uint32_t* dst, uint32_t n, uint32_t value) {
    uint32_t i = 0;
#ifdef __SSE2__
    const __m128i v = _mm_set1_epi32(int(value));
    for (; i + 4 <= n; i += 4) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), v);
#endif
    for (; i < n; ++i) dst[i] = value;
}

// Writes one column as though every cell held the default solid word before
// decoding, but touches each cell once in the usual case: cells from `ready`
// down have not been written yet and count as default solid.
class ColumnWriter {
  public:
    ColumnWriter(uint32_t* col, uint32_t size_z) : col_(col), size_z_(size_z) {}
    ~ColumnWriter() { fill_to(size_z_); }

    // Clears the solid bit of cells [from, to); to <= Z.
    void air(uint32_t from, uint32_t to) {
        for (uint32_t i = from; i < std::min(to, ready_); ++i) col_[i] &= ~BLOCK_SOLID_BIT;
        if (to <= ready_) return;
        fill_to(from);
        const uint32_t first = std::max(from, ready_);
        fill_words(col_ + first, to - first, BLOCK_REMOVED);
        ready_ = to;
    }
    // i < Z.
    void put(uint32_t i, uint32_t word) {
        if (i >= ready_) {
            fill_to(i);
            ready_ = i + 1;
        }
        col_[i] = word;
    }

  private:
    void fill_to(uint32_t i) {
        if (ready_ >= i) return;
        fill_words(col_ + ready_, i - ready_, BLOCK_DEFAULT_SOLID);
        ready_ = i;
    }
    uint32_t* col_;
    uint32_t size_z_;
    uint32_t ready_ = 0;
};

constexpr uint32_t DECODE_PREFETCH_AHEAD = 8;

// Decodes one column starting at pos; on success pos moves to the next
// column. Every read is checked against len and every write against Z.
bool decode_column(uint32_t* col, uint32_t size_z, const uint8_t* data, size_t len, size_t& pos) {
    ColumnWriter out(col, size_z);
    size_t p = pos;
    uint32_t z = 0;
    for (;;) {
        if (p > len || len - p < 4) return false;
        const uint32_t n = data[p], s_top = data[p + 1], e_top = data[p + 2];
        if (s_top > z) {
            if (s_top > size_z) return false;
            out.air(z, s_top);
        }
        const uint32_t s = std::max(s_top, z);
        const uint32_t top_len = uint8_t(e_top - s_top + 1);
        size_t c = p + 4;
        if (s <= e_top) {
            if (e_top >= size_z) return false;
            const size_t count = e_top - s + 1;
            if ((len - c) / 4 < count) return false;
            for (uint32_t i = s; i <= e_top; ++i, c += 4) out.put(i, read_color(data + c));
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
            for (uint32_t i = bottom_start; i < a; ++i, c += 4) out.put(i, read_color(data + c));
            z = a;
        } else {
            z = bottom_start;
        }
    }
}

}  // namespace

void map_allocate(Map& m, uint32_t value) {
    const size_t cells = size_t(m.size_x) * m.size_y * m.size_z;
    std::vector<uint32_t>().swap(m.blocks);
    m.blocks.reserve(cells);
    // The codec walks columns in file order, 128 KiB apart in memory at the
    // default size: on small pages that is a TLB miss per column. The advice
    // must come before the first touch; failure leaves small pages.
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t begin = (uintptr_t(m.blocks.data()) + page - 1) / page * page;
    const uintptr_t end = (uintptr_t(m.blocks.data() + cells)) / page * page;
    if (cells && end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    m.blocks.assign(cells, value);
    m.version++;
    begin_generation(m);
}

bool map_decode_vxl(Map& m, const uint8_t* data, size_t len, VxlDecodeError* error, std::vector<uint32_t>* starts) {
    const size_t cells = size_t(m.size_x) * m.size_y * m.size_z;
    if (m.blocks.size() != cells) map_allocate(m, 0);
    if (starts) {
        starts->clear();
        if (len < UINT32_MAX) starts->assign(size_t(m.size_x) * m.size_y, UINT32_MAX);
        if (starts->empty()) starts = nullptr;
    }
    m.version++;
    begin_generation(m);
    if (cells == 0) return true;

    size_t pos = 0;
    const size_t column_bytes = size_t(m.size_z) * sizeof(uint32_t);
    for (int y = 0; y < m.size_y; ++y)
        for (int x = 0; x < m.size_x; ++x) {
            // Columns in file order lie far apart in memory: ask for the
            // cache lines of one a few columns ahead before writing them.
            if (x + int(DECODE_PREFETCH_AHEAD) < m.size_x) {
                const char* ahead = reinterpret_cast<const char*>(m.column(x + int(DECODE_PREFETCH_AHEAD), y));
                for (size_t off = 0; off < column_bytes; off += 64) __builtin_prefetch(ahead + off, 1);
            }
            if (starts) (*starts)[size_t(y) * m.size_x + size_t(x)] = uint32_t(pos);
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

void map_redecode_touched(Map& m, const MapSource& source) {
    const size_t columns = size_t(m.size_x) * m.size_y;
    if (m.blocks.size() != columns * m.size_z || source.starts.size() != columns) return;
    for (size_t word = 0; word < m.touched_mark.size(); ++word)
        for (uint64_t bits = m.touched_mark[word]; bits; bits &= bits - 1) {
            const size_t column = word * 64 + size_t(std::countr_zero(bits));
            if (column >= columns) break;
            const int x = int(column / m.size_y), y = int(column % m.size_y);
            uint32_t* col = m.column(x, y);
            size_t pos = source.starts[size_t(y) * m.size_x + size_t(x)];
            // A column the whole decode never reached stands as solid ground;
            // one it stopped in comes out the same part-decoded way again.
            if (pos == UINT32_MAX)
                std::fill(col, col + m.size_z, BLOCK_DEFAULT_SOLID);
            else
                static_cast<void>(decode_column(col, m.size_z, source.bytes.data(), source.bytes.size(), pos));
        }
}

namespace {

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};

void free_store(Map& m) {
    std::vector<uint32_t>().swap(m.blocks);
    // No cells, no size: every caller's bounds check then fails instead of
    // reaching into a store that is gone.
    m.size_x = m.size_y = m.size_z = 0;
    m.version++;
    begin_generation(m);
}

}  // namespace

MapLoadResult map_load_vxl(Map& m, const std::string& path, const std::string& name, uint16_t x, uint16_t y,
                           uint16_t z) {
    free_store(m);

    std::unique_ptr<FILE, FileCloser> file(fopen(path.c_str(), "rb"));
    if (!file) {
        int err = errno;
        log_failure("Unable to open map at path %s with error: %s", path.c_str(), strerror(err));
        return {MapLoadError::Unopenable};
    }

    long file_size = -1;
    if (fseek(file.get(), 0, SEEK_END) == 0) file_size = ftell(file.get());
    rewind(file.get());
    if (file_size < 0) file_size = 0;  // unseekable: treated as an empty read
    m.vxl_size = uint32_t(std::min<uint64_t>(uint64_t(file_size), UINT32_MAX));

    m.size_x = x;
    m.size_y = y;
    m.size_z = z;

    if (uint64_t(file_size) > map_file_limit(x, y, z)) {
        log_failure(
            "Map file %s.vxl is larger then maximum VXL size of X: %d, Y: %d, Z: %d. "
            "Please set the correct map size in libgridstone",
            name.c_str(), int(x), int(y), int(z));
        free_store(m);
        return {MapLoadError::TooLarge};
    }

    std::vector<uint8_t> buffer;
    std::shared_ptr<MapSource> source;
    try {
        map_allocate(m, 0);
        buffer.resize(size_t(file_size));
        source = std::make_shared<MapSource>();
        source->starts.reserve(size_t(x) * y);
    } catch (const std::bad_alloc&) {
        // A map size in the settings that this machine cannot hold.
        log_failure("Not enough memory for map %s of X: %d, Y: %d, Z: %d", name.c_str(), int(x), int(y), int(z));
        free_store(m);
        return {MapLoadError::NoMemory};
    }

    size_t got = buffer.empty() ? 0 : fread(buffer.data(), 1, buffer.size(), file.get());
    file.reset();
    VxlDecodeError where;
    const bool good = map_decode_vxl(m, buffer.data(), got, &where, &source->starts);
    // Kept with the store: a reset to the same file decodes again only
    // the columns changed since.
    buffer.resize(got);
    source->bytes = std::move(buffer);
    m.source = std::move(source);
    map_log_read(path, !good, where);
    return {};
}

void map_log_read(const std::string& path, bool malformed, const VxlDecodeError& where) {
    log_status("Finished loading map");
    log_status("Transforming map from VXL");
    if (malformed)
        log_warning(
            "Map file %s is malformed at column (%d, %d); keeping what was decoded, "
            "the rest is solid ground",
            path.c_str(), where.x, where.y);
    log_status("Finished transforming map");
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
uint8_t* put_generic_column(const Map& m, int x, int y, uint8_t* o) {
    const uint32_t size_z = m.size_z;
    const uint32_t* col = m.column(x, y);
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
    return o;
}

void write_columns_generic(const Map& m, Output& out) {
    for (int y = 0; y < m.size_y; ++y)
        for (int x = 0; x < m.size_x; ++x) {
            uint8_t* start = out.reserve(column_bound(m.size_z));
            out.advance(size_t(put_generic_column(m, x, y, start) - start));
        }
}

// First z >= from whose bit is set in mask, or size_z when there is none.
inline uint32_t next_set(uint64_t mask, uint32_t from, uint32_t size_z) {
    if (from >= 64) return size_z;
    const uint64_t rest = mask >> from;
    if (rest == 0) return size_z;
    return std::min<uint32_t>(from + uint32_t(std::countr_zero(rest)), size_z);
}

constexpr uint32_t PREFETCH_AHEAD = 8;

// Bit z set when cell z of the column is solid; size_z <= 64.
inline uint64_t solid_mask(const uint32_t* word, uint32_t size_z) {
    uint64_t mask = 0;
    uint32_t z = 0;
#ifdef __SSE2__
    // Four cells at a time: the solid bit moved to each lane's sign bit.
    for (; z + 4 <= size_z; z += 4) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(word + z));
        mask |= uint64_t(_mm_movemask_ps(_mm_castsi128_ps(_mm_slli_epi32(v, 7)))) << z;
    }
#endif
    for (; z < size_z; ++z) mask |= uint64_t((word[z] >> 24) & 1) << z;
    return mask;
}

// The spans of one column up to 64 high, from its solid, surface and air masks.
inline uint8_t* put_masked_column(uint8_t* o, const uint32_t* col, uint32_t size_z, uint64_t s, uint64_t surface,
                                  uint64_t air) {
    const uint64_t full = size_z == 64 ? ~uint64_t(0) : (uint64_t(1) << size_z) - 1;
    const uint64_t not_surface = ~surface & full;
    const uint64_t air_or_surface = air | surface;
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
    return o;
}

// Which cells of a column up to 64 high are surface cells, from the solid
// masks of the column and of its four neighbours (all solid beside the map).
inline uint64_t surface_mask(uint64_t s, uint64_t full, uint64_t west, uint64_t east, uint64_t north, uint64_t south) {
    const uint64_t air = ~s & full;
    // The cell below the bottom counts as solid; z = 0 is always open.
    const uint64_t open = 1 | (air << 1) | (air >> 1) | ~west | ~east | ~north | ~south;
    return s & open & full;
}

// Heights up to 64: a column's solid cells fit one word, so the surface test
// runs on whole columns with bit operations.
void write_columns_masked(const Map& m, Output& out) {
    const uint32_t size_x = m.size_x, size_y = m.size_y, size_z = m.size_z;
    const uint64_t full = size_z == 64 ? ~uint64_t(0) : (uint64_t(1) << size_z) - 1;

    std::vector<uint64_t> solid(size_t(size_x) * size_y);
    const uint32_t* word = m.blocks.data();
    for (size_t i = 0; i < solid.size(); ++i, word += size_z) solid[i] = solid_mask(word, size_z);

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

            // Columns in file order lie far apart in memory: fetch the top
            // of one a few columns ahead while this one is written.
            if (x + PREFETCH_AHEAD < size_x) {
                const size_t ahead = i + size_t(PREFETCH_AHEAD) * size_y;
                const uint64_t s_ahead = solid[ahead];
                __builtin_prefetch(m.blocks.data() + ahead * size_z + (s_ahead ? std::countr_zero(s_ahead) : 0));
            }
            uint8_t* start = out.reserve(column_bound(size_z));
            uint8_t* o = put_masked_column(start, m.column(int(x), int(y)), size_z, s, surface, air);
            out.advance(size_t(o - start));
        }
}

// The solid mask of column (x, y), or all solid beside the map.
inline uint64_t solid_or_outside(const Map& m, int x, int y) {
    if (x < 0 || y < 0 || x >= m.size_x || y >= m.size_y) return ~uint64_t(0);
    return solid_mask(m.column(x, y), m.size_z);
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

void map_write_row(const Map& m, int y, int x_begin, int x_end, std::vector<uint8_t>& out,
                   std::vector<uint32_t>* ends) {
    if (!m.loaded() || y < 0 || y >= m.size_y) return;
    x_begin = std::max(x_begin, 0);
    x_end = std::min<int>(x_end, m.size_x);
    if (x_begin >= x_end) return;
    const uint32_t size_z = m.size_z;
    const size_t bound = column_bound(size_z);
    out.reserve(out.size() + size_t(x_end - x_begin) * 16);
    auto put = [&](auto&& write) {
        const size_t at = out.size();
        out.resize(at + bound);
        uint8_t* end = write(out.data() + at);
        out.resize(size_t(end - out.data()));
        if (ends) ends->push_back(uint32_t(out.size()));
    };
    if (size_z > 64) {
        for (int x = x_begin; x < x_end; ++x) put([&](uint8_t* o) { return put_generic_column(m, x, y, o); });
        return;
    }
    const uint64_t full = size_z == 64 ? ~uint64_t(0) : (uint64_t(1) << size_z) - 1;
    // Along the row the masks roll: this column's east neighbour is the next one's own.
    uint64_t west = solid_or_outside(m, x_begin - 1, y);
    uint64_t here = solid_or_outside(m, x_begin, y);
    for (int x = x_begin; x < x_end; ++x) {
        const uint64_t east = solid_or_outside(m, x + 1, y);
        const uint64_t surface =
            surface_mask(here, full, west, east, solid_or_outside(m, x, y - 1), solid_or_outside(m, x, y + 1));
        const uint64_t s = here;
        put([&](uint8_t* o) { return put_masked_column(o, m.column(x, y), size_z, s, surface, ~s & full); });
        west = here;
        here = east;
    }
}
