// The game host's datagram compression: compressed data (the map chunks)
// skips the range coder and goes out marked uncompressed, everything else is
// coded as before and decodes to what was sent.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "core/map_cache.h"
#include "protocol/codec.h"
#include "protocol/packets.h"
#include "protocol/transport.h"
#include "world/map.h"
#include "world/terrain.h"
#include "world/vxl_stream.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The compressed bytes of a generated world, as the map chunks carry them.
Bytes compressed_world() {
    Map m;
    generate_terrain(m, 7, 128, 128, 64);
    VxlStream stream;
    stream.update(m);
    auto pieces = make_piece_cache();
    const CompressedMap c = compress_snapshot(*pieces, *stream.snapshot());
    Bytes out;
    for (const OutPacket& p : c.chunks) out.insert(out.end(), p.data() + 1, p.data() + p.size());
    return out;
}

// A world update with 31 players spread over two spawn areas, looking about.
Bytes busy_world_update() {
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> spread(0.0f, 64.0f), turn(-1.0f, 1.0f);
    pkt::WorldUpdate u;
    for (size_t i = 0; i < 31; ++i) {
        const float base = i % 2 ? 400.0f : 30.0f;
        u.entries[i].position = {base + spread(gen), 192.0f + 2 * spread(gen), 30.0f + spread(gen) / 8};
        u.entries[i].forward = {turn(gen), turn(gen), turn(gen) / 4};
    }
    return packet_bytes(u);
}

bool may_shrink(const Bytes& b, size_t from, size_t n) {
    // In two buffers, as ENet hands over a command header and its data.
    ENetBuffer buffers[2] = {{const_cast<uint8_t*>(b.data() + from), 12},
                             {const_cast<uint8_t*>(b.data() + from + 12), n - 12}};
    return datagram_may_shrink(buffers, 2, n);
}

struct HostDeleter {
    void operator()(ENetHost* h) const { enet_host_destroy(h); }
};

}  // namespace

TEST(DatagramCompression, CompressedDataSkipsTheCoderAndGamePacketsDoNot) {
    const Bytes map = compressed_world();
    ASSERT_GT(map.size(), 20000u);
    for (size_t at = 0; at + 1380 <= map.size(); at += 1380) EXPECT_FALSE(may_shrink(map, at, 1380)) << at;

    const Bytes update = busy_world_update();
    EXPECT_TRUE(may_shrink(update, 0, update.size()));
    // Short datagrams always go to the coder, however their bytes fall.
    EXPECT_TRUE(may_shrink(map, 0, 400));
}

TEST(DatagramCompression, TheHostSendsIncompressibleDatagramsAsTheyAreAndCodesTheRest) {
    std::unique_ptr<ENetHost, HostDeleter> host(enet_host_create(nullptr, 1, 1, 0, 0));
    ASSERT_NE(host, nullptr);
    ASSERT_TRUE(use_datagram_compression(host.get()));
    ENetCompressor& c = host->compressor;
    ASSERT_NE(c.context, nullptr);

    const Bytes map = compressed_world();
    ENetBuffer chunk{const_cast<uint8_t*>(map.data() + 5000), 1380};
    Bytes out(2000);
    EXPECT_EQ(c.compress(c.context, &chunk, 1, 1380, out.data(), 1380), 0u);  // 0: sent uncompressed

    // A world update is coded exactly as the plain range coder codes it, and decodes back.
    Bytes update = busy_world_update();
    ENetBuffer parts[2] = {{update.data(), 100}, {update.data() + 100, update.size() - 100}};
    const size_t coded = c.compress(c.context, parts, 2, update.size(), out.data(), update.size());
    ASSERT_GT(coded, 0u);
    EXPECT_LT(coded, update.size());
    void* plain = enet_range_coder_create();
    Bytes expected(update.size());
    EXPECT_EQ(enet_range_coder_compress(plain, parts, 2, update.size(), expected.data(), update.size()), coded);
    enet_range_coder_destroy(plain);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + ptrdiff_t(coded)),
              Bytes(expected.begin(), expected.begin() + ptrdiff_t(coded)));
    Bytes back(update.size());
    EXPECT_EQ(c.decompress(c.context, out.data(), coded, back.data(), back.size()), update.size());
    EXPECT_EQ(back, update);
}

TEST(DatagramCompression, TurnedOffNothingGoesOutCodedAndWhatComesInIsStillDecoded) {
    std::unique_ptr<ENetHost, HostDeleter> host(enet_host_create(nullptr, 1, 1, 0, 0));
    ASSERT_NE(host, nullptr);
    ASSERT_TRUE(use_datagram_compression(host.get(), false));
    ENetCompressor& c = host->compressor;
    Bytes update = busy_world_update();
    ENetBuffer whole{update.data(), update.size()};
    Bytes out(update.size());
    EXPECT_EQ(c.compress(c.context, &whole, 1, update.size(), out.data(), update.size()), 0u);

    void* plain = enet_range_coder_create();
    const size_t coded = enet_range_coder_compress(plain, &whole, 1, update.size(), out.data(), update.size());
    enet_range_coder_destroy(plain);
    ASSERT_GT(coded, 0u);
    Bytes back(update.size());
    EXPECT_EQ(c.decompress(c.context, out.data(), coded, back.data(), back.size()), update.size());
    EXPECT_EQ(back, update);
}
