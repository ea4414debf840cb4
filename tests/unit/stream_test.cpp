/*
 * Pins down how a Stream behaves at the edges of its buffer, by hand-made byte arrays and by
 * packets decoded from truncated bytes. A read or write that does not fit leaves the position
 * alone, so a later, narrower access can still succeed. Because a failed read returns zero, the
 * tests check the position or the next byte to tell it from a real zero.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "protocol/packets.h"
#include "protocol/stream.h"

TEST(Stream, FailedReadYieldsZeroAndDoesNotAdvance) {
    uint8_t data[] = {7, 1, 2, 3};
    Stream s(data, sizeof data);
    EXPECT_EQ(s.read_u8(), 7);
    EXPECT_EQ(s.read_u32(), 0u);  // only 3 bytes left
    EXPECT_EQ(s.position(), 1u);
    EXPECT_EQ(s.read_u8(), 1);  // the byte after the failed read
}

TEST(Stream, ValuesAreLittleEndian) {
    const uint8_t data[] = {0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x20, 0xC1};
    Stream s(data, sizeof data);
    EXPECT_EQ(s.read_u32(), 0x04030201u);
    // Bytes 00 00 80 3F form 0x3F800000, the IEEE 754 pattern of 1.0; the next four form
    // 0xC1200000, which is -10.
    EXPECT_EQ(s.read_f32(), 1.0f);
    EXPECT_EQ(s.read_f32(), -10.0f);
    EXPECT_EQ(s.read_u8(), 0);  // past the end
    EXPECT_EQ(s.position(), 12u);
}

TEST(Stream, ShortReadsOfEveryWidth) {
    const uint8_t data[] = {9, 0xAA, 0xBB, 0xCC};
    Stream s(data, sizeof data);
    s.read_u8();
    EXPECT_EQ(s.read_f32(), 0.0f);  // its last byte is missing
    uint8_t dest[4] = {1, 1, 1, 1};
    EXPECT_FALSE(s.read_bytes(dest, 4));
    EXPECT_EQ(dest[0], 1);  // nothing copied
    EXPECT_EQ(s.position(), 1u);
    EXPECT_TRUE(s.read_bytes(dest, 3));
    EXPECT_EQ(dest[2], 0xCC);
    EXPECT_EQ(s.read_u8(), 0);
    EXPECT_EQ(s.remaining(), 0u);

    // A null buffer of length zero must be usable: each read fails on the length before touching
    // the pointer.
    Stream empty(static_cast<const uint8_t*>(nullptr), 0);
    EXPECT_EQ(empty.read_u8(), 0);
    EXPECT_EQ(empty.read_u32(), 0u);
    EXPECT_EQ(empty.read_tail(), "");
}

TEST(Stream, ShortPacketReadsAsZerosFromTheFirstMissingField) {
    // A colour report of two bytes: the colour reads as black.
    const uint8_t color[] = {pkt::ID_SET_COLOR, 4};
    pkt::SetColor sc = decode_packet<pkt::SetColor>(color);
    EXPECT_EQ(sc.player_id, 4);
    EXPECT_EQ(sc.color, (Color{0, 0, 0}));

    // A grenade whose fuse lacks its last byte: the fuse and everything after read 0.
    std::vector<uint8_t> g = packet_bytes(pkt::GrenadePacket{2, 2.5f, {1, 2, 3}, {4, 5, 6}});
    // Five bytes hold the id, the player and three of the fuse's four. The failed fuse read leaves
    // those three unread, too few for any float of the vectors that follow.
    g.resize(5);
    pkt::GrenadePacket gp = decode_packet<pkt::GrenadePacket>(g);
    EXPECT_EQ(gp.player_id, 2);
    EXPECT_EQ(gp.fuse, 0.0f);
    EXPECT_EQ(gp.position, (Vector3f{}));
    EXPECT_EQ(gp.velocity, (Vector3f{}));
}

TEST(Stream, WritesThatDoNotFitAreSkipped) {
    uint8_t data[6];
    // The fill differs from every expected byte, so a byte never written fails the final
    // comparison.
    std::memset(data, 0xEE, sizeof data);
    Stream s(data, sizeof data);
    s.write_u8(1);
    s.write_u32(0x05040302);
    s.write_u32(0xDEADBEEF);  // one byte left: skipped
    EXPECT_EQ(s.position(), 5u);
    s.write_f32(1.0f);
    const uint8_t big[3] = {7, 7, 7};
    s.write_bytes(big, 3);
    EXPECT_EQ(s.position(), 5u);
    s.write_u8(6);  // still fits after the skipped writes
    const uint8_t expected[] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(std::memcmp(data, expected, 6), 0);
    EXPECT_EQ(s.position(), 6u);
}

TEST(Stream, ReadOnlyStreamNeverWrites) {
    const uint8_t data[2] = {1, 2};
    Stream s(data, sizeof data);
    s.write_u8(9);
    EXPECT_EQ(s.position(), 0u);
    EXPECT_EQ(s.read_u8(), 1);
}

TEST(Stream, TailIsBoundedByTheLimitAndTheLength) {
    const uint8_t data[] = {17, 'a', 'b', 'c', 'd'};
    Stream s(data, sizeof data);
    s.read_u8();
    // The limit cuts four remaining bytes to two; the next call continues there, and its limit of
    // 100 is cut to the two left.
    EXPECT_EQ(s.read_tail(2), "ab");
    EXPECT_EQ(s.read_tail(100), "cd");
    EXPECT_EQ(s.read_tail(), "");
}
