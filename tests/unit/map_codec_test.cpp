/*
 * Checks the VXL map codec by building small worlds, serialising them with map_write_vxl and
 * comparing the bytes with a slow reference writer or with bytes written out by hand. Decoding
 * goes the other way, from well-formed and broken files to cells, and a round trip must give the
 * same stream again. The last part loads files from a temporary directory through map_load_vxl and
 * checks the log, stderr, the version counter and what is left after a failure. Cells are indexed
 * with z growing downwards, so the top of a column is its smallest solid z.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "fixture.h"
#include "reference_vxl.h"
#include "world/map.h"
#include "world/terrain.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The serialiser written the slow, obvious way: the output of map_write_vxl
// must match it byte for byte.
Bytes reference_write(const Map& m) { return reference_write_vxl(m); }

// Fills the fields directly, so the block store must hold exactly x * y * z cells to agree with
// the sizes. The cast to size_t keeps the product from being computed in int.
Map empty_map(uint16_t x, uint16_t y, uint16_t z) {
    Map m;
    m.size_x = x;
    m.size_y = y;
    m.size_z = z;
    m.blocks.assign(size_t(x) * y * z, BLOCK_REMOVED);
    return m;
}

// Hills of random height with caves, overhangs, floating bits and varied colours.
Map random_map(uint16_t X, uint16_t Y, uint16_t Z, uint32_t seed) {
    Map m = empty_map(X, Y, Z);
    // A fixed seed gives the same world on each run. Adding or reordering gen() calls below
    // changes the worlds of all the tests that use this helper.
    std::mt19937 gen(seed);
    for (int x = 0; x < X; ++x)
        for (int y = 0; y < Y; ++y) {
            // At most Z - 1, so each column starts with at least its bottom cell solid; only the
            // three edits below can remove it.
            int ground = int(gen() % Z);
            for (int z = ground; z < Z; ++z) map_set_block(m, x, y, z, gen() & 0xFFFFFF);
            for (int k = 0; k < 3; ++k) {
                int z = int(gen() % Z);
                if (gen() % 2)
                    map_remove_block(m, x, y, z);
                else
                    map_set_block(m, x, y, z, gen() & 0xFFFFFF);
            }
        }
    return m;
}

// The decoder is given only the map and the bytes, so the sizes must be set on the map first. A
// caller that passes no ok gets the map without learning whether decoding failed.
Map decode(uint16_t x, uint16_t y, uint16_t z, const Bytes& file, bool* ok = nullptr) {
    Map m;
    m.size_x = x;
    m.size_y = y;
    m.size_z = z;
    bool good = map_decode_vxl(m, file.data(), file.size());
    if (ok) *ok = good;
    return m;
}

// One temporary directory per test, removed with everything in it.
class TempDir {
  public:
    TempDir() {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // string literal. The returned pointer refers to the array, and path_ copies it before the
        // array goes out of scope.
        char tmpl[] = "/tmp/tsk-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf " + path_).c_str()); }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    void write(const std::string& name, const Bytes& bytes) const {
        FILE* f = fopen(file(name).c_str(), "wb");
        // ASSERT_NE returns from this function only, so the calling test goes on after the failure
        // is recorded.
        ASSERT_NE(f, nullptr);
        // An empty vector may have a null data(), so nothing is written then, but fopen has
        // already created the zero-length file.
        if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }

  private:
    std::string path_;
};

}  // namespace

TEST(MapCodec, SerialiserMatchesReferenceAndRoundTrips) {
    struct Case {
        uint16_t x, y, z;
        uint32_t seed;
    };
    // Heights on both sides of the 64-cell bit-mask path.
    for (Case c : {Case{1, 1, 64, 1}, Case{8, 5, 64, 2}, Case{16, 16, 64, 3}, Case{7, 9, 13, 4}, Case{4, 4, 1, 5},
                   Case{6, 3, 100, 6}, Case{5, 5, 63, 7}}) {
        SCOPED_TRACE(testing::Message() << c.x << "x" << c.y << "x" << c.z);
        Map m = random_map(c.x, c.y, c.z, c.seed);
        Bytes first = map_write_vxl(m);
        EXPECT_EQ(first, reference_write(m));
        // Writing also leaves the length of its output in the map.
        EXPECT_EQ(m.vxl_size, first.size());

        bool ok = false;
        Map back = decode(c.x, c.y, c.z, first, &ok);
        EXPECT_TRUE(ok);
        // Buried colours are lost in decoding, yet the second stream must equal the first, because
        // those colours are never part of it.
        EXPECT_EQ(map_write_vxl(back), first);
        // Every cell's solidity survives; colours survive wherever they were sent.
        for (int x = 0; x < c.x; ++x)
            for (int y = 0; y < c.y; ++y)
                for (int z = 0; z < c.z; ++z) {
                    ASSERT_EQ(map_is_solid(back, x, y, z), map_is_solid(m, x, y, z));
                    // A buried cell comes back with the default colour whatever it had before, so
                    // colours can be compared only on surface cells.
                    if (map_is_surface(m, x, y, z)) {
                        ASSERT_EQ(map_get_color(back, x, y, z), map_get_color(m, x, y, z));
                    }
                }
    }
}

TEST(MapCodec, SerialiserGrowsItsBufferForBusyWorlds) {
    // Alternating solid and air in every direction: every solid cell is a
    // surface cell, far more than X*Y*Z/2 bytes. Both serialiser paths.
    for (uint16_t Z : {64, 100}) {
        // With Z = 64 each column has 32 solid cells of 4 colour bytes, 128 bytes before any
        // header, against the 32 bytes per column that X*Y*Z/2 allows.
        Map m = empty_map(6, 6, Z);
        for (int x = 0; x < 6; ++x)
            for (int y = 0; y < 6; ++y)
                for (int z = 0; z < Z; ++z)
                    if ((x + y + z) % 2) map_set_block(m, x, y, z, 0x123456);
        Bytes out = map_write_vxl(m);
        EXPECT_GT(out.size(), size_t(6) * 6 * (Z / 2));
        EXPECT_EQ(out, reference_write(m));
    }
}

TEST(MapCodec, SerialisedColumnShapes) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, uint32_t>> solid;  // z, colour of one column in a 1x1 world
        Bytes expected;
    };
    // A span header is four bytes: its length in 4-byte words (0 for the last span), the first and
    // last z of the top colours, and the z where the air above begins. All air is thus 0, 64, 63,
    // 0, with the end below the start for no colours. The lone top cell needs 2 words, header and
    // colour, then a last span whose air begins at 1. Colours go low byte first, so 0xAABBCC
    // becomes CC BB AA FF.
    const std::vector<Case> cases = {
        {"all air", {}, {0x00, 0x40, 0x3F, 0x00}},
        {"solid top cell alone",
         {{0, 0xAABBCC}},
         {0x02, 0x00, 0x00, 0x00, 0xCC, 0xBB, 0xAA, 0xFF,  //
          0x00, 0x40, 0x3F, 0x01}},
        {"bottom cell, air above", {{63, 0x010203}}, {0x00, 0x3F, 0x3F, 0x00, 0x03, 0x02, 0x01, 0xFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Map m = empty_map(1, 1, 64);
        for (auto [z, color] : c.solid) map_set_block(m, 0, 0, z, color);
        EXPECT_EQ(map_write_vxl(m), c.expected);
    }
}

TEST(MapCodec, HiddenCellsCarryNoColourButTheTopLayerAlwaysDoes) {
    // A 3x3 world solid throughout: only z = 0 of each column is a surface cell.
    Map m = empty_map(3, 3, 64);
    // The colour encodes the cell's position without overlap, so a colour taken from the wrong
    // cell shows up in the bytes.
    for (int x = 0; x < 3; ++x)
        for (int y = 0; y < 3; ++y)
            for (int z = 0; z < 64; ++z) map_set_block(m, x, y, z, 0x100000 * x + 0x100 * y + z);
    Bytes out = map_write_vxl(m);
    // Nine columns of one header and one colour each. The outer columns are no longer than the
    // centre one, so the sides of the world do not expose cells.
    ASSERT_EQ(out.size(), 9u * 8);
    // Column (1, 1): the single span 0, 0, 0, 0 and the colour of z = 0.
    Bytes center(out.begin() + 4 * 8, out.begin() + 5 * 8);
    // The cell (1, 1, 0) has the colour 0x100000 + 0x100 + 0 = 0x100100, stored as 00 01 10 and
    // then FF.
    EXPECT_EQ(center, (Bytes{0, 0, 0, 0, 0x00, 0x01, 0x10, 0xFF}));
    EXPECT_FALSE(map_is_surface(m, 1, 1, 63));
    EXPECT_TRUE(map_is_surface(m, 1, 1, 0));
}

TEST(MapCodec, RemovedBlockIsAirAndSkippedDespiteItsColourBits) {
    Map m = empty_map(1, 1, 64);
    for (int z = 10; z < 64; ++z) map_set_block(m, 0, 0, z, BLOCK_DEFAULT_SOLID);
    uint64_t before = m.version;
    map_remove_block(m, 0, 0, 10);
    EXPECT_GT(m.version, before);
    EXPECT_FALSE(map_is_solid(m, 0, 0, 10));
    // Removal keeps the colour bits, so a non-zero colour does not mean that a cell is solid; ask
    // map_is_solid.
    EXPECT_EQ(map_get_color(m, 0, 0, 10), 0x674028u);
    // Top span starts at 11: air from 0, colours only for z = 11.
    EXPECT_EQ(map_write_vxl(m), (Bytes{0x00, 11, 11, 0x00, 0x28, 0x40, 0x67, 0xFF}));
    EXPECT_EQ(map_top_z(m, 0, 0), 11);
}

TEST(MapCodec, DecodesSpanHeaders) {
    struct Case {
        const char* name;
        Bytes file;
        std::vector<std::pair<int, uint32_t>> expect;  // z -> word; z not listed is checked below
        int first_solid;
    };
    // In a decoded word the top byte is 0x01 for solid and the file's fourth colour byte is
    // dropped, so 11 22 33 99 gives 0x01332211. In the two-span case the length 5 leaves 4 colours
    // after the header. Top cells 2..3 take two, and the other two end just above the next span's
    // air at 12, so they start at 12 - 2 = 10.
    const std::vector<Case> cases = {
        // S = E: exactly one top colour, ground below stays default solid.
        {"S equals E",
         {0x00, 5, 5, 0, 0x11, 0x22, 0x33, 0x99},
         {{5, 0x01332211}, {6, BLOCK_DEFAULT_SOLID}, {63, BLOCK_DEFAULT_SOLID}},
         5},
        // E < S: no colours; everything from S down is default solid.
        {"E below S", {0x00, 7, 6, 0}, {{7, BLOCK_DEFAULT_SOLID}, {63, BLOCK_DEFAULT_SOLID}}, 7},
        {"all air", {0x00, 0x40, 0x3F, 0x00}, {}, 64},
        // Two spans: top colours at 2..3, then bottom colours 10..11 ending above A = 12.
        {"bottom colours",
         {0x05, 2,  3,  0,  1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0,  //
          0x00, 20, 20, 12, 5, 0, 0, 0},
         {{2, 0x01000001},
          {3, 0x01000002},
          {4, BLOCK_DEFAULT_SOLID},
          {10, 0x01000003},
          {11, 0x01000004},
          {12, BLOCK_REMOVED},
          {19, BLOCK_REMOVED},
          {20, 0x01000005},
          {21, BLOCK_DEFAULT_SOLID}},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool ok = false;
        Map m = decode(1, 1, 64, c.file, &ok);
        EXPECT_TRUE(ok);
        for (int z = 0; z < c.first_solid; ++z) EXPECT_FALSE(map_is_solid(m, 0, 0, z)) << z;
        for (auto [z, word] : c.expect)
            if (z >= c.first_solid) {
                // The raw word is compared so that the solid bit and BLOCK_REMOVED are checked
                // along with the colour.
                EXPECT_EQ(m.column(0, 0)[z], word) << z;
            }
        // map_top_z gives 0 for a column without solid cells, the same as for one solid at z = 0,
        // so the result alone cannot tell them apart.
        EXPECT_EQ(map_top_z(m, 0, 0), c.first_solid == 64 ? 0 : c.first_solid);
    }
}

TEST(MapCodec, MalformedFilesStopInsideTheBufferAndTheColumn) {
    // Each file breaks one bound. For example, colours 2..5 need 16 bytes where 4 follow, and a
    // length of 255 words points 1020 bytes ahead in an 8-byte file. In the bottom colours case
    // one of the two colours is left for the bottom, and air beginning at 0x50 = 80 would put it
    // at z = 79 in a column of 64.
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"empty", {}},
        {"short header", {0x00, 0x05}},
        {"colours cut off", {0x00, 0x02, 0x05, 0x00, 1, 2, 3, 4}},
        {"top end below the world", {0x00, 0x00, 0x45, 0x00, 1, 2, 3, 4}},
        {"air past the bottom", {0x00, 0x50, 0x4F, 0x00}},
        {"next span past the end", {0xFF, 0x00, 0x00, 0x00, 1, 2, 3, 4}},
        {"bottom colours past the bottom", {0x03, 0x00, 0x00, 0x00, 1, 1, 1, 1, 2, 2, 2, 2, 0x00, 0x50, 0x4F, 0x50}},
        {"span chain cut off", {0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
    };
    for (auto& [name, file] : cases) {
        SCOPED_TRACE(name);
        Map m;
        m.size_x = 2;
        m.size_y = 2;
        m.size_z = 64;
        // Starts at -1 so that the zeros expected below can only come from the decoder.
        VxlDecodeError where{-1, -1};
        // Exact-size heap copy so that the sanitizer sees any read past the end.
        std::unique_ptr<uint8_t[]> heap(new uint8_t[file.size()]);
        std::copy(file.begin(), file.end(), heap.get());
        EXPECT_FALSE(map_decode_vxl(m, heap.get(), file.size(), &where));
        EXPECT_EQ(where.x, 0);
        EXPECT_EQ(where.y, 0);
        // The columns not reached are solid ground of the default colour.
        for (auto [x, y] : {std::pair{1, 0}, std::pair{0, 1}, std::pair{1, 1}})
            for (int z = 0; z < 64; ++z) ASSERT_EQ(m.column(x, y)[z], BLOCK_DEFAULT_SOLID);
    }
}

TEST(MapCodec, MalformedLaterColumnKeepsTheEarlierOnes) {
    Map good = random_map(3, 2, 64, 9);
    Bytes file = map_write_vxl(good);
    // The last four bytes of a stream are either a header or one colour, so losing two leaves that
    // unit incomplete whatever the random column looks like.
    file.pop_back();  // cut into the last column
    file.pop_back();
    Map m;
    m.size_x = 3;
    m.size_y = 2;
    m.size_z = 64;
    VxlDecodeError where;
    EXPECT_FALSE(map_decode_vxl(m, file.data(), file.size(), &where));
    // Columns are stored with x running fastest, so the last one of a 3 x 2 world is (2, 1).
    EXPECT_EQ(where.x, 2);
    EXPECT_EQ(where.y, 1);
    for (int z = 0; z < 64; ++z) EXPECT_EQ(map_is_solid(m, 0, 0, z), map_is_solid(good, 0, 0, z));
}

TEST(MapCodec, TopZAndSurfaceAtTheEdges) {
    Map m = empty_map(2, 2, 8);
    EXPECT_EQ(map_top_z(m, 0, 0), 0);  // no solid cell
    map_set_block(m, 1, 1, 5, 1);
    map_set_block(m, 1, 1, 7, 1);
    // The smaller z is the higher cell, so 5 wins over 7.
    EXPECT_EQ(map_top_z(m, 1, 1), 5);
    // Coordinates outside the world give 0, just as an empty column does.
    EXPECT_EQ(map_top_z(m, -1, 0), 0);
    EXPECT_EQ(map_top_z(m, 2, 0), 0);
    EXPECT_EQ(map_top_z(m, 0, 100000), 0);
    EXPECT_FALSE(map_is_surface(m, 1, 1, 6));  // air
    EXPECT_TRUE(map_is_surface(m, 1, 1, 7));   // air above, bottom below counts solid
    EXPECT_EQ(map_top_z(Map{}, 0, 0), 0);      // nothing loaded
}

class MapLoad : public testing::Test {
  protected:
    TestServer ts;
    TempDir dir;
};

TEST_F(MapLoad, SizeCheckAtTheLimitAndOneByteOver) {
    // X*Y*floor(Z/2)*8 for 2 x 2 x 5: 64 bytes.
    Map good = empty_map(2, 2, 5);
    for (int x = 0; x < 2; ++x)
        for (int y = 0; y < 2; ++y)
            for (int z = 2; z < 5; ++z) map_set_block(good, x, y, z, 0x336699);
    Bytes file = map_write_vxl(good);
    // Four columns of 8 bytes: in each one only z = 2 is exposed, which makes one header and one
    // colour.
    ASSERT_EQ(file.size(), 32u);
    file.resize(64, 0);  // trailing bytes past the last column are ignored
    dir.write("at.vxl", file);
    ts.take_log();
    ASSERT_TRUE(map_load_vxl(ts.server.match.map, dir.file("at.vxl"), "at", 2, 2, 5));
    // After a load this is the length of the file, padding included. It has to be checked before
    // the map_write_vxl below, which sets it to the 32 bytes it writes.
    EXPECT_EQ(ts.server.match.map.vxl_size, 64u);
    EXPECT_EQ(ts.take_log().find("WARNING"), std::string::npos);
    EXPECT_EQ(map_write_vxl(ts.server.match.map), map_write_vxl(good));

    file.push_back(0);
    dir.write("over.vxl", file);
    // This error goes to stderr and not to the log that take_log returns, so it is captured
    // separately.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(map_load_vxl(ts.server.match.map, dir.file("over.vxl"), "maps/over", 2, 2, 5));
    // The message is built from the name argument plus ".vxl", not from the path, unlike the
    // malformed-file warning.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\e[0;31mERROR: Map file maps/over.vxl is larger then maximum VXL size of X: 2, Y: 2, Z: 5. "
              "Please set the correct map size in libgridstone\e[0;37m\n");
    // The world loaded from at.vxl is gone too: a refused load leaves the map empty instead of
    // keeping the old one.
    EXPECT_FALSE(ts.server.match.map.loaded());
    // Without cells no cell is in bounds, so no caller's check lets a read through.
    EXPECT_FALSE(ts.server.match.map.in_bounds(0, 0, 0));
}

TEST_F(MapLoad, LogsEachStageAndWarnsOnMalformedFile) {
    // The header announces colours for z = 2..5 and the file ends right after it, so decoding
    // stops in the first column.
    dir.write("bad.vxl", {0x00, 0x02, 0x05, 0x00});
    ts.take_log();
    // A malformed file still counts as loaded, with a warning; only the codec itself reports
    // failure.
    ASSERT_TRUE(map_load_vxl(ts.server.match.map, dir.file("bad.vxl"), "bad", 4, 4, 64));
    std::string log = ts.take_log();
    const std::vector<std::string> lines = {
        "\e[0;32mSTATUS: Finished loading map\e[0;37m\n",
        "\e[0;32mSTATUS: Transforming map from VXL\e[0;37m\n",
        "\e[0;33mWARNING: Map file " + dir.file("bad.vxl") + " is malformed at column (0, 0)",
        "\e[0;32mSTATUS: Finished transforming map\e[0;37m\n",
    };
    size_t at = 0;
    for (const std::string& line : lines) {
        size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << " in " << log;
        // Searching on from the end of each match makes the order of the lines part of the check.
        at = found + line.size();
    }
    EXPECT_TRUE(ts.server.match.map.loaded());
    EXPECT_EQ(ts.server.match.map.vxl_size, 4u);
}

TEST_F(MapLoad, ReloadReplacesTheWorldAndAdvancesTheVersion) {
    Map a = random_map(4, 4, 16, 1);
    dir.write("a.vxl", map_write_vxl(a));
    ASSERT_TRUE(map_load_vxl(ts.server.match.map, dir.file("a.vxl"), "a", 4, 4, 16));
    uint64_t v = ts.server.match.map.version;
    // All three sizes differ from the first world, so any size or cell kept from it would show in
    // the checks below.
    Map b = random_map(3, 5, 8, 2);
    dir.write("b.vxl", map_write_vxl(b));
    ASSERT_TRUE(map_load_vxl(ts.server.match.map, dir.file("b.vxl"), "b", 3, 5, 8));
    // The version goes on rising over a reload instead of starting again, so anyone holding an
    // older number can tell that the world changed.
    EXPECT_GT(ts.server.match.map.version, v);
    EXPECT_EQ(ts.server.match.map.blocks.size(), 3u * 5 * 8);
    EXPECT_EQ(map_write_vxl(ts.server.match.map), map_write_vxl(b));
}

TEST(MapLoadFailure, MissingFileIsReportedAndLeavesNoStore) {
    // Starts with cells in place, so that the checks below show the failed load dropping them and
    // still advancing the version.
    Map m = empty_map(2, 2, 4);
    const uint64_t version = m.version;
    testing::internal::CaptureStderr();
    const MapLoadResult result = map_load_vxl(m, "/nonexistent-dir/none.vxl", "none", 4, 4, 4);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\e[0;31mERROR: Unable to open map at path /nonexistent-dir/none.vxl with error: No such file or "
              "directory\e[0;37m\n");
    EXPECT_FALSE(result);
    EXPECT_EQ(result.error, MapLoadError::Unopenable);
    EXPECT_FALSE(m.loaded());
    EXPECT_EQ(m.size_x, 0);
    EXPECT_GT(m.version, version);
}

TEST(MapCodec, GeneratedWorldRoundTrips) {
    Map m;
    // Unequal sides make a mix-up of x and y visible in the stream.
    generate_terrain(m, 11, 160, 128, 64);
    Bytes first = map_write_vxl(m);
    EXPECT_EQ(first, reference_write(m));
    bool ok = false;
    Map back = decode(160, 128, 64, first, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(map_write_vxl(back), first);
}
