// The map's stream kept current row by row, and its compression in one piece
// per row: whatever changed, the rows joined are the serialiser's stream and
// the chunks inflate to it, while only what a change touched is redone.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "core/map_cache.h"
#include "world/map.h"
#include "world/terrain.h"
#include "world/vxl_stream.h"

namespace {

using Bytes = std::vector<uint8_t>;

Map empty_map(uint16_t x, uint16_t y, uint16_t z) {
    Map m;
    m.size_x = x;
    m.size_y = y;
    m.size_z = z;
    map_allocate(m, BLOCK_REMOVED);
    return m;
}

// Hills of random height with caves, overhangs and varied colours.
Map random_map(uint16_t X, uint16_t Y, uint16_t Z, uint32_t seed) {
    Map m = empty_map(X, Y, Z);
    std::mt19937 gen(seed);
    for (int x = 0; x < X; ++x)
        for (int y = 0; y < Y; ++y) {
            const int ground = int(gen() % Z);
            for (int z = ground; z < Z; ++z) m.column(x, y)[z] = BLOCK_SOLID_BIT | (gen() & 0xFFFFFF);
            for (int k = 0; k < 2; ++k) m.column(x, y)[gen() % Z] = BLOCK_REMOVED;
        }
    map_clear_journal(m);
    return m;
}

// Random builds and digs anywhere, edges included.
void change_randomly(Map& m, std::mt19937& gen, int count) {
    for (int i = 0; i < count; ++i) {
        const int x = int(gen() % m.size_x), y = int(gen() % m.size_y), z = int(gen() % m.size_z);
        if (gen() % 2)
            map_set_block(m, x, y, z, gen() & 0xFFFFFF);
        else
            map_remove_block(m, x, y, z);
    }
}

Bytes joined(const StreamSnapshot& s) {
    Bytes out;
    for (const RowPtr& r : s.rows) out.insert(out.end(), r->bytes.begin(), r->bytes.end());
    return out;
}

Bytes inflated(const CompressedMap& c, size_t room) {
    Bytes in;
    for (const OutPacket& p : c.chunks) in.insert(in.end(), p.data() + 1, p.data() + p.size());
    Bytes out(room + 16);
    uLongf len = uLongf(out.size());
    EXPECT_EQ(uncompress(out.data(), &len, in.data(), uLong(in.size())), Z_OK);  // the checksum included
    out.resize(len);
    return out;
}

}  // namespace

TEST(MapRows, EveryRowAndColumnIsItsPartOfTheWholeStream) {
    struct Case {
        uint16_t x, y, z;
    };
    // Heights on both sides of the 64-cell bit-mask path, and single rows and columns.
    for (Case c : {Case{1, 1, 64}, Case{9, 7, 64}, Case{16, 1, 20}, Case{1, 12, 64}, Case{6, 5, 100}, Case{5, 8, 63}}) {
        SCOPED_TRACE(testing::Message() << c.x << "x" << c.y << "x" << c.z);
        Map m = random_map(c.x, c.y, c.z, c.x * 31u + c.y);
        const Bytes whole = map_write_vxl(m);
        Bytes rows, columns;
        std::vector<uint32_t> ends;
        for (int y = 0; y < m.size_y; ++y) {
            Bytes row;
            ends.clear();
            map_write_row(m, y, 0, m.size_x, row, &ends);
            ASSERT_EQ(ends.size(), m.size_x);
            EXPECT_EQ(ends.back(), row.size());
            rows.insert(rows.end(), row.begin(), row.end());
            for (int x = 0; x < m.size_x; ++x) map_write_row(m, y, x, x + 1, columns);
        }
        EXPECT_EQ(rows, whole);
        EXPECT_EQ(columns, whole);
    }
}

TEST(VxlStreamCatchUp, RowsFollowEveryChangeAndOnlyTheColumnsAroundItAreWrittenAgain) {
    Map m = random_map(24, 20, 64, 5);
    VxlStream stream;
    EXPECT_EQ(stream.update(m), 24u * 20);  // the first time, every column
    EXPECT_EQ(joined(*stream.snapshot()), map_write_vxl(m));
    EXPECT_TRUE(stream.current(m));
    EXPECT_EQ(stream.update(m), 0u);

    std::mt19937 gen(11);
    for (int round = 0; round < 20; ++round) {
        const int changes = 1 + round % 4;
        change_randomly(m, gen, changes);
        EXPECT_FALSE(stream.current(m));
        const size_t written = stream.update(m);
        EXPECT_LE(written, size_t(5 * changes)) << round;
        EXPECT_EQ(joined(*stream.snapshot()), map_write_vxl(m)) << round;
    }

    // A change that hides or shows nothing keeps the rows it did not touch,
    // shared with the last snapshot.
    std::shared_ptr<const StreamSnapshot> before = stream.snapshot();
    const int x = 10, y = 10;
    const int top = map_top_z(m, x, y);
    map_set_block(m, x, y, top, 0x00ABCD);  // a colour change of a top cell
    stream.update(m);
    std::shared_ptr<const StreamSnapshot> after = stream.snapshot();
    EXPECT_EQ(joined(*after), map_write_vxl(m));
    for (int row = 0; row < m.size_y; ++row) {
        if (row == y) continue;
        EXPECT_EQ(after->rows[size_t(row)], before->rows[size_t(row)]) << row;
    }
    EXPECT_NE(after->rows[size_t(y)], before->rows[size_t(y)]);
    EXPECT_EQ(before->version + 1, after->version);
}

TEST(VxlStreamCatchUp, WritesBehindTheJournalsBackOrANewStoreRebuildEverything) {
    Map m = random_map(12, 10, 32, 9);
    VxlStream stream;
    stream.update(m);

    // Written straight into the store, with only the version advanced.
    m.column(3, 4)[0] = BLOCK_SOLID_BIT | 0x010203;
    m.version++;
    EXPECT_EQ(stream.update(m), 12u * 10);
    EXPECT_EQ(joined(*stream.snapshot()), map_write_vxl(m));

    // The same file decoded again: a new generation, however alike.
    const Bytes file = map_write_vxl(m);
    ASSERT_TRUE(map_decode_vxl(m, file.data(), file.size()));
    EXPECT_FALSE(stream.current(m));
    EXPECT_EQ(stream.update(m), 12u * 10);
    EXPECT_EQ(joined(*stream.snapshot()), file);

    // A store of another size.
    Map other = random_map(7, 3, 16, 2);
    EXPECT_EQ(stream.update(other), 7u * 3);
    EXPECT_EQ(joined(*stream.snapshot()), map_write_vxl(other));
}

TEST(MapPieces, TheChunksInflateToTheStreamAndOnlyTouchedPiecesAreDeflatedAgain) {
    Map m;
    generate_terrain(m, 3, 128, 96, 64);
    VxlStream stream;
    stream.update(m);
    auto pieces = make_piece_cache();
    const size_t room = map_write_vxl(m).size();

    CompressedMap first = compress_snapshot(*pieces, *stream.snapshot());
    ASSERT_TRUE(first.ok);
    EXPECT_EQ(pieces_deflated(*pieces), 96u);  // one piece per row
    EXPECT_EQ(inflated(first, room), map_write_vxl(m));
    EXPECT_EQ(first.vxl_size, room);
    EXPECT_EQ(first.generation, m.generation);
    EXPECT_EQ(first.version, m.version);
    // Full chunks, then the rest; the announced total is what they hold.
    uint32_t total = 0;
    for (size_t i = 0; i < first.chunks.size(); ++i) {
        EXPECT_EQ(first.chunks[i].data()[0], 19);
        if (i + 1 < first.chunks.size()) {
            EXPECT_EQ(first.chunks[i].size(), 1 + MAP_CHUNK_SIZE);
        }
        total += uint32_t(first.chunks[i].size() - 1);
    }
    EXPECT_LT(first.chunks.back().size(), 1 + MAP_CHUNK_SIZE);
    EXPECT_EQ(first.total, total);

    // Unchanged: nothing deflated, the same bytes.
    CompressedMap again = compress_snapshot(*pieces, *stream.snapshot());
    EXPECT_EQ(pieces_deflated(*pieces), 96u);
    ASSERT_EQ(again.chunks.size(), first.chunks.size());
    for (size_t i = 0; i < again.chunks.size(); ++i) EXPECT_EQ(again.chunks[i].bytes(), first.chunks[i].bytes());

    // A hole dug in row 40: its piece, its neighbours' when the hole shows
    // their cells, and the pieces that take those rows as dictionary.
    const int top = map_top_z(m, 60, 40);
    for (int z = top; z < top + 3; ++z) map_remove_block(m, 60, 40, z);
    stream.update(m);
    CompressedMap dug = compress_snapshot(*pieces, *stream.snapshot());
    const uint64_t redone = pieces_deflated(*pieces) - 96;
    EXPECT_GE(redone, 1u);
    EXPECT_LE(redone, 3 + MAP_DICTIONARY_ROWS);
    EXPECT_EQ(inflated(dug, room + 64), map_write_vxl(m));
}

TEST(MapPieces, AnEmptyWorldIsAnEmptyStream) {
    Map none;
    VxlStream stream;
    stream.update(none);
    auto pieces = make_piece_cache();
    CompressedMap c = compress_snapshot(*pieces, *stream.snapshot());
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(c.vxl_size, 0u);
    EXPECT_TRUE(inflated(c, 0).empty());
    ASSERT_EQ(c.chunks.size(), 1u);
    EXPECT_EQ(c.total, c.chunks[0].size() - 1);
}
