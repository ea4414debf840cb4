// Pending handshakes on the game host: timed out, and bounded per address
// and in all, on a real host whose peer slots are set by hand.
#include <enet/enet.h>
#include <enet/protocol.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "protocol/handshakes.h"
#include "protocol/transport.h"

namespace {

constexpr uint64_t T0 = 1'700'000'000'000'000'000ull;
constexpr uint64_t MS = 1'000'000;

// The datagram an ENet client sends to open a connection.
std::vector<uint8_t> connect_datagram(bool sent_time = true, uint8_t command = ENET_PROTOCOL_COMMAND_CONNECT) {
    std::vector<uint8_t> bytes;
    uint16_t field =
        uint16_t(ENET_PROTOCOL_MAXIMUM_PEER_ID) | uint16_t(sent_time ? ENET_PROTOCOL_HEADER_FLAG_SENT_TIME : 0);
    bytes.push_back(uint8_t(field >> 8));
    bytes.push_back(uint8_t(field));
    if (sent_time) bytes.insert(bytes.end(), {0x12, 0x34});
    ENetProtocolConnect connect{};
    connect.header.command = uint8_t(command | uint8_t(ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE));
    connect.channelCount = ENET_HOST_TO_NET_32(2);
    connect.connectID = 0xABCD;
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&connect);
    bytes.insert(bytes.end(), raw, raw + sizeof connect);
    return bytes;
}

class Handshakes : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(enet_initialize(), 0);
        ENetAddress address{};
        enet_address_set_host(&address, "127.0.0.1");
        host.reset(enet_host_create(&address, 64, 2, 0, 0));
        ASSERT_TRUE(host);
    }
    void TearDown() override {
        host.reset();
        enet_deinitialize();
    }

    // Slot i holds a handshake from the address, first seen by the guard at `at`.
    void pending(size_t i, uint32_t address, uint32_t connect_id, uint64_t at) {
        ENetPeer& p = host->peers[i];
        p.state = ENET_PEER_STATE_ACKNOWLEDGING_CONNECT;
        p.address.host = ENET_HOST_TO_NET_32(address);
        p.address.port = uint16_t(40000 + i);
        p.connectID = connect_id;
        guard.step(*host, at);
    }
    bool is_pending(size_t i) const { return host->peers[i].state == ENET_PEER_STATE_ACKNOWLEDGING_CONNECT; }
    // The host has just received the bytes from the address.
    void receive(const std::vector<uint8_t>& bytes, uint32_t from) {
        datagram = bytes;
        host->receivedData = datagram.data();
        host->receivedDataLength = datagram.size();
        host->receivedAddress.host = ENET_HOST_TO_NET_32(from);
    }

    EnetHostPtr host;
    HandshakeGuard guard;
    std::vector<uint8_t> datagram;
};

TEST_F(Handshakes, ConnectRequestsAreKnownByTheirFirstCommand) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool connect;
    };
    std::vector<uint8_t> to_peer = connect_datagram();
    to_peer[1] = 0x05;  // addressed to peer 5: an established connection's datagram
    const Case cases[] = {
        {"connect", connect_datagram(), true},
        {"connect without sent time", connect_datagram(false), true},
        {"to a peer", to_peer, false},
        {"another command first", connect_datagram(true, ENET_PROTOCOL_COMMAND_PING), false},
        {"header only", {0x8F, 0xFF, 0, 0}, false},
        {"one byte", {0x8F}, false},
        {"a query", {'H', 'E', 'L', 'L', 'O'}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        receive(c.bytes, 0x7F000001);
        EXPECT_EQ(is_connect_request(*host), c.connect);
    }

    // A compressed request is looked at after decompression, as the host does.
    ASSERT_EQ(enet_host_compress_with_range_coder(host.get()), 0);
    std::vector<uint8_t> plain = connect_datagram();
    ENetBuffer in;
    in.data = plain.data() + 4;
    in.dataLength = plain.size() - 4;
    std::vector<uint8_t> packed(4 + 4096);
    size_t n = host->compressor.compress(host->compressor.context, &in, 1, in.dataLength, packed.data() + 4, 4096);
    ASSERT_GT(n, 0u);
    packed.resize(4 + n);
    std::memcpy(packed.data(), plain.data(), 4);
    packed[0] |= uint8_t(int(ENET_PROTOCOL_HEADER_FLAG_COMPRESSED) >> 8);
    receive(packed, 0x7F000001);
    EXPECT_TRUE(is_connect_request(*host));
}

TEST_F(Handshakes, OnePendingTooLongIsDroppedAtTheTimeout) {
    pending(3, 0x0A000001, 7, T0);
    guard.step(*host, T0 + HANDSHAKE_TIMEOUT_NS - 1);
    EXPECT_TRUE(is_pending(3));
    guard.step(*host, T0 + HANDSHAKE_TIMEOUT_NS);
    EXPECT_EQ(host->peers[3].state, ENET_PEER_STATE_DISCONNECTED);

    // A new handshake in the same slot is timed from its own start.
    pending(3, 0x0A000001, 8, T0 + HANDSHAKE_TIMEOUT_NS + 10 * MS);
    guard.step(*host, T0 + 2 * HANDSHAKE_TIMEOUT_NS);
    EXPECT_TRUE(is_pending(3));
    // A finished handshake is no longer timed.
    host->peers[3].state = ENET_PEER_STATE_CONNECTED;
    guard.step(*host, T0 + 10 * HANDSHAKE_TIMEOUT_NS);
    EXPECT_EQ(host->peers[3].state, ENET_PEER_STATE_CONNECTED);
    host->peers[3].state = ENET_PEER_STATE_DISCONNECTED;
}

TEST_F(Handshakes, AnAddressKeepsOnlyItsNewestFewStaleOnes) {
    // A burst from one address, as of a household or the load tool: all fresh, all kept.
    for (size_t i = 0; i < 6; ++i) pending(i, 0x0A000001, uint32_t(i + 1), T0 + i * MS);
    pending(10, 0x0A000002, 99, T0);
    guard.step(*host, T0 + HANDSHAKE_STALE_NS - 1);
    for (size_t i = 0; i < 6; ++i) EXPECT_TRUE(is_pending(i)) << i;

    // Once they are all stale, the address keeps its newest four.
    guard.step(*host, T0 + HANDSHAKE_STALE_NS + 5 * MS);
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(is_pending(i), i >= 2) << i;
    EXPECT_TRUE(is_pending(10));  // another address's one stale handshake
}

TEST_F(Handshakes, ARequestFindingNoFreeSlotMakesWayByTheOldestStaleOne) {
    // Every slot taken by a burst, each from an address of its own, the oldest in slot 5.
    pending(5, 0x0B000005, 6, T0);
    for (size_t i = 0; i < host->peerCount; ++i)
        if (i != 5) pending(i, 0x0B000000 + uint32_t(i), uint32_t(i + 1), T0 + 10 * MS + i);
    receive(connect_datagram(), 0x0C000001);

    // Still fresh: the newcomer is turned away by the host and sends again.
    guard.on_datagram(*host, T0 + HANDSHAKE_STALE_NS / 2);
    for (size_t i = 0; i < host->peerCount; ++i) EXPECT_TRUE(is_pending(i)) << i;
    // Stale: its request frees the oldest slot for it.
    guard.on_datagram(*host, T0 + HANDSHAKE_STALE_NS + 20 * MS);
    for (size_t i = 0; i < host->peerCount; ++i) EXPECT_EQ(is_pending(i), i != 5) << i;
    // With a slot free, the next request takes nobody's.
    guard.on_datagram(*host, T0 + HANDSHAKE_STALE_NS + 30 * MS);
    for (size_t i = 0; i < host->peerCount; ++i) EXPECT_EQ(is_pending(i), i != 5) << i;
    // Another datagram than a request changes nothing.
    pending(5, 0x0B000005, 77, T0 + HANDSHAKE_STALE_NS + 40 * MS);
    receive(connect_datagram(true, ENET_PROTOCOL_COMMAND_PING), 0x0C000001);
    guard.on_datagram(*host, T0 + 2 * HANDSHAKE_STALE_NS);
    for (size_t i = 0; i < host->peerCount; ++i) EXPECT_TRUE(is_pending(i)) << i;
}

}  // namespace
