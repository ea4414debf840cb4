// The fast range encoder against ENet's own: for every datagram, the same
// bytes (or the same refusal when they do not fit), and what it writes
// decodes back through ENet's decompressor to what went in.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "protocol/codec.h"
#include "protocol/packets.h"
#include "protocol/range_coder.h"
#include "recorded_datagrams.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A datagram as ENet hands it to its compressor: pieces in buffers (command
// headers and packet data).
struct Datagram {
    std::string name;
    std::vector<Bytes> pieces;
};

struct LibraryCoder {
    void* coder = enet_range_coder_create();
    ~LibraryCoder() { enet_range_coder_destroy(coder); }
};

std::vector<ENetBuffer> buffers_of(const Datagram& d) {
    std::vector<ENetBuffer> out;
    for (const Bytes& p : d.pieces) out.push_back({const_cast<uint8_t*>(p.data()), p.size()});
    return out;
}

Bytes joined(const Datagram& d) {
    Bytes all;
    for (const Bytes& p : d.pieces) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// An unreliable send command's header for a packet of n bytes.
Bytes send_header(uint16_t sequence, size_t n) {
    return {uint8_t(ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE),
            0,
            0,
            0,
            uint8_t(sequence >> 8),
            uint8_t(sequence),
            uint8_t(n >> 8),
            uint8_t(n)};
}

Bytes acknowledgement(uint16_t sequence, uint16_t sent_time) {
    return {uint8_t(ENET_PROTOCOL_COMMAND_ACKNOWLEDGE),
            0xFF,
            0,
            1,
            uint8_t(sequence >> 8),
            uint8_t(sequence),
            uint8_t(sent_time >> 8),
            uint8_t(sent_time)};
}

Bytes world_update(std::mt19937& gen, size_t moving) {
    std::uniform_real_distribution<float> spread(0.0f, 64.0f), turn(-1.0f, 1.0f);
    pkt::WorldUpdate u;
    for (size_t i = 0; i < moving; ++i) {
        const float base = i % 2 ? 400.0f : 30.0f;
        u.entries[i].position = {base + spread(gen), 192.0f + 2 * spread(gen), 30.0f + spread(gen) / 8};
        u.entries[i].forward = {turn(gen), turn(gen), turn(gen) / 4};
    }
    return packet_bytes(u);
}

Bytes chat(const std::string& text) {
    pkt::ChatMessage m;
    m.player_id = 5;
    m.text.value = text;
    return packet_bytes(m);
}

Bytes block_action(std::mt19937& gen) {
    pkt::BlockAction b;
    b.player_id = uint8_t(gen() % 32);
    b.action = uint8_t(gen() % 4);
    b.cell = {int32_t(gen() % 512), int32_t(gen() % 512), int32_t(gen() % 64)};
    return packet_bytes(b);
}

Bytes random_bytes(std::mt19937& gen, size_t n, unsigned spread) {
    Bytes b(n);
    for (uint8_t& x : b) x = uint8_t(gen() % spread);
    return b;
}

std::vector<Datagram> recorded() {
    std::vector<Datagram> out;
    for (RecordedDatagram& r : read_recorded_datagrams(TESSARK_SOURCE_DIR))
        out.push_back({"recorded " + std::to_string(out.size()), std::move(r.pieces)});
    return out;
}

// The datagrams the server sends most, and the shapes that reach the
// coder's rarer paths: long runs (counts halved), many distinct symbols in
// one context (full tables), and datagrams past 1,365 bytes of noise (the
// model starting again).
std::vector<Datagram> corpus() {
    std::mt19937 gen(11);
    std::vector<Datagram> out = recorded();
    for (size_t moving : {0, 1, 8, 31, 32}) {
        Bytes u = world_update(gen, moving);
        out.push_back({"world update, moving " + std::to_string(moving), {send_header(7, u.size()), u}});
    }
    for (int i = 0; i < 3; ++i) {
        Bytes u = world_update(gen, 32);
        out.push_back({"acknowledgements and a world update",
                       {acknowledgement(uint16_t(100 + i), 4000), acknowledgement(uint16_t(101 + i), 4016),
                        send_header(uint16_t(9 + i), u.size()), u}});
    }
    out.push_back({"acknowledgement only", {acknowledgement(3, 77)}});
    for (const char* text : {"", "gg", "everyone to the bridge, they are building on the left flank"}) {
        Bytes c = chat(text);
        out.push_back({std::string("chat: ") + text, {send_header(2, c.size()), c}});
    }
    {
        Datagram d{"block actions", {}};
        for (int i = 0; i < 20; ++i) {
            Bytes b = block_action(gen);
            d.pieces.push_back(send_header(uint16_t(i), b.size()));
            d.pieces.push_back(b);
        }
        out.push_back(d);
    }
    {
        Datagram d{"mixed", {}};
        Bytes c = chat("incoming"), b = block_action(gen), u = world_update(gen, 20);
        for (const Bytes* p : {&c, &b, &u}) {
            d.pieces.push_back(send_header(1, p->size()));
            d.pieces.push_back(*p);
        }
        out.push_back(d);
    }
    out.push_back({"one byte", {{0x42}}});
    out.push_back({"zeros", {Bytes(1400, 0)}});
    out.push_back({"two values", {random_bytes(gen, 1400, 2)}});
    out.push_back({"sixteen values", {random_bytes(gen, 1400, 16)}});
    out.push_back({"noise", {random_bytes(gen, 1400, 256)}});
    out.push_back({"noise past the symbol table", {random_bytes(gen, 4000, 256)}});
    {
        // One two-byte context followed by every value: its short list overflows.
        Bytes b;
        for (int i = 0; i < 300; ++i) b.insert(b.end(), {7, 9, uint8_t(i * 37)});
        out.push_back({"one context, many symbols", {b}});
    }
    {
        // The same context seen long enough that its total passes 4,096:
        // the coder divides by large totals another way than by small ones.
        Bytes b;
        for (int i = 0; i < 2000; ++i) b.insert(b.end(), {7, 9, uint8_t(i * 37)});
        out.push_back({"one context, a large total", {b}});
    }
    {
        // Noise split at every size of buffer.
        const Bytes b = random_bytes(gen, 600, 64);
        Datagram d{"many buffers", {}};
        for (size_t at = 0, n = 1; at < b.size(); at += n, ++n)
            d.pieces.emplace_back(b.begin() + long(at), b.begin() + long(std::min(b.size(), at + n)));
        out.push_back(d);
    }
    for (int i = 0; i < 200; ++i) {
        const size_t n = 1 + gen() % 1500;
        const unsigned spread = std::array<unsigned, 5>{2, 5, 40, 128, 256}[size_t(i) % 5];
        out.push_back({"random " + std::to_string(i), {random_bytes(gen, n, spread)}});
    }
    return out;
}

TEST(RangeEncoder, WritesWhatEnetsEncoderWritesAndItDecodesBack) {
    LibraryCoder library;
    RangeEncoder encoder;
    const std::vector<Datagram> datagrams = corpus();
    ASSERT_GE(recorded().size(), 18u) << "the recorded datagrams are missing";
    for (const Datagram& d : datagrams) {
        SCOPED_TRACE(d.name);
        const std::vector<ENetBuffer> buffers = buffers_of(d);
        const Bytes input = joined(d);
        // Room to spare, exactly the input's size (as ENet offers), and too little.
        for (size_t limit : {input.size() * 2 + 64, input.size(), input.size() / 2}) {
            Bytes expected(limit + 1, 0xAA), got(limit + 1, 0xAA);
            const size_t n_expected = enet_range_coder_compress(library.coder, buffers.data(), buffers.size(),
                                                                input.size(), expected.data(), limit);
            const size_t n_got = encoder.compress(buffers.data(), buffers.size(), input.size(), got.data(), limit);
            ASSERT_EQ(n_got, n_expected) << "limit " << limit;
            EXPECT_TRUE(std::equal(got.begin(), got.begin() + long(n_got), expected.begin())) << "limit " << limit;
            EXPECT_EQ(got[limit], 0xAA) << "wrote past its limit " << limit;
            if (n_got == 0) continue;
            Bytes back(input.size() + 16);
            const size_t n_back =
                enet_range_coder_decompress(library.coder, got.data(), n_got, back.data(), back.size());
            back.resize(n_back);
            EXPECT_EQ(back, input) << "limit " << limit;
        }
    }
}

// One encoder serves many datagrams: nothing of one leaks into the next.
TEST(RangeEncoder, EachDatagramStartsAfresh) {
    LibraryCoder library;
    RangeEncoder encoder;
    std::mt19937 gen(5);
    const Bytes noise = random_bytes(gen, 1400, 256), update = world_update(gen, 32);
    for (const Bytes* b : {&noise, &update, &noise, &update}) {
        ENetBuffer buffer{const_cast<uint8_t*>(b->data()), b->size()};
        Bytes expected(b->size() * 2), got(b->size() * 2);
        const size_t n =
            enet_range_coder_compress(library.coder, &buffer, 1, b->size(), expected.data(), expected.size());
        ASSERT_EQ(encoder.compress(&buffer, 1, b->size(), got.data(), got.size()), n);
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + long(n), expected.begin()));
    }
}

// What ENet's coder does at the edges, kept: nothing to code gives 0, and an
// empty buffer after another is read for one byte at its data pointer (the
// server points empty packets at a zero byte for this).
TEST(RangeEncoder, KeepsEnetsEdges) {
    LibraryCoder library;
    RangeEncoder encoder;
    uint8_t out_a[64], out_b[64];
    const uint8_t data[] = {1, 2, 3}, zero = 0;
    ENetBuffer none{const_cast<uint8_t*>(data), 0};
    EXPECT_EQ(encoder.compress(&none, 0, 3, out_a, sizeof out_a), 0u);
    EXPECT_EQ(encoder.compress(&none, 1, 0, out_a, sizeof out_a), 0u);
    const std::vector<std::vector<ENetBuffer>> cases = {
        {{const_cast<uint8_t*>(data), 3}, {const_cast<uint8_t*>(&zero), 0}},
        {{const_cast<uint8_t*>(&zero), 0}, {const_cast<uint8_t*>(data), 3}},
        {{const_cast<uint8_t*>(data), 3}, {const_cast<uint8_t*>(&zero), 0}, {const_cast<uint8_t*>(data), 2}},
    };
    for (const auto& buffers : cases) {
        const size_t n =
            enet_range_coder_compress(library.coder, buffers.data(), buffers.size(), 3, out_a, sizeof out_a);
        ASSERT_EQ(encoder.compress(buffers.data(), buffers.size(), 3, out_b, sizeof out_b), n);
        EXPECT_EQ(std::memcmp(out_a, out_b, n), 0);
    }
}

}  // namespace
