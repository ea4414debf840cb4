// Pending handshakes on the game host: timed out, bounded per address, and
// making way for newcomers, on a real host whose peer slots are set by hand.
#include <enet/enet.h>
#include <enet/protocol.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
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

TEST_F(Handshakes, ARequestFindingNoFreeSlotMakesWayByTheOldestPendingOne) {
    // Every slot taken by a burst, each from an address of its own, the oldest in slot 5.
    pending(5, 0x0B000005, 6, T0);
    for (size_t i = 0; i < host->peerCount; ++i)
        if (i != 5) pending(i, 0x0B000000 + uint32_t(i), uint32_t(i + 1), T0 + 10 * MS + i);
    receive(connect_datagram(), 0x0C000001);

    // Fresh or stale, the oldest makes way at once: a newcomer is not left
    // to race every other request for a slot that comes free later.
    guard.on_datagram(*host, T0 + 20 * MS);
    for (size_t i = 0; i < host->peerCount; ++i) EXPECT_EQ(is_pending(i), i != 5) << i;
    // With a slot free, the next request takes nobody's.
    guard.on_datagram(*host, T0 + 30 * MS);
    for (size_t i = 0; i < host->peerCount; ++i) EXPECT_EQ(is_pending(i), i != 5) << i;
    // Another datagram than a request changes nothing.
    pending(5, 0x0B000005, 77, T0 + 40 * MS);
    receive(connect_datagram(true, ENET_PROTOCOL_COMMAND_PING), 0x0C000001);
    guard.on_datagram(*host, T0 + 50 * MS);
    for (size_t i = 0; i < host->peerCount; ++i) EXPECT_TRUE(is_pending(i)) << i;
    // Nor does a request while every slot holds a connection.
    for (size_t i = 0; i < host->peerCount; ++i) host->peers[i].state = ENET_PEER_STATE_CONNECTED;
    receive(connect_datagram(), 0x0C000001);
    guard.on_datagram(*host, T0 + 60 * MS);
    for (size_t i = 0; i < host->peerCount; ++i) EXPECT_EQ(host->peers[i].state, ENET_PEER_STATE_CONNECTED) << i;
    for (size_t i = 0; i < host->peerCount; ++i) host->peers[i].state = ENET_PEER_STATE_DISCONNECTED;
}

// The host's side of a connect request, as the transport handles one: a
// resend of a request it holds is ignored, a new one takes the first free
// slot, and none is taken when no slot is free. The guard looks first.
class Requests : public Handshakes {
  protected:
    // The slot the request got, or -1.
    long request(uint32_t address, uint16_t port, uint32_t connect_id, uint64_t now) {
        std::vector<uint8_t> bytes = connect_datagram();
        std::memcpy(bytes.data() + 4 + offsetof(ENetProtocolConnect, connectID), &connect_id, sizeof connect_id);
        receive(bytes, address);
        host->receivedAddress.port = port;
        guard.on_datagram(*host, now);
        for (size_t i = 0; i < host->peerCount; ++i) {
            const ENetPeer& p = host->peers[i];
            if (p.state != ENET_PEER_STATE_DISCONNECTED && p.address.host == ENET_HOST_TO_NET_32(address) &&
                p.address.port == port && p.connectID == connect_id)
                return -1;
        }
        for (size_t i = 0; i < host->peerCount; ++i) {
            ENetPeer& p = host->peers[i];
            if (p.state != ENET_PEER_STATE_DISCONNECTED) continue;
            p.state = ENET_PEER_STATE_ACKNOWLEDGING_CONNECT;
            p.address.host = ENET_HOST_TO_NET_32(address);
            p.address.port = port;
            p.connectID = connect_id;
            return long(i);
        }
        return -1;
    }
    // Whether the handshake in the slot is still the one from the address.
    bool still_pending(long slot, uint32_t address, uint32_t connect_id) const {
        if (slot < 0) return false;
        const ENetPeer& p = host->peers[size_t(slot)];
        return is_pending(size_t(slot)) && p.address.host == ENET_HOST_TO_NET_32(address) && p.connectID == connect_id;
    }
    // Forged requests from `addresses` sources of 10.x.y.z round robin, one
    // every `gap` ns from `from` on (each with a connect id of its own);
    // returns the time after the last.
    uint64_t forged(size_t addresses, size_t count, uint64_t from, uint64_t gap) {
        for (size_t i = 0; i < count; ++i) {
            ++forged_sent;
            request(0x0A000000 + uint32_t(forged_sent % addresses), uint16_t(20000 + forged_sent % 7),
                    uint32_t(0x40000000 + forged_sent), from + i * gap);
            if (i % 64 == 0) guard.step(*host, from + i * gap);
        }
        return from + count * gap;
    }
    void TearDown() override {
        for (size_t i = 0; i < host->peerCount; ++i) host->peers[i].state = ENET_PEER_STATE_DISCONNECTED;
        Handshakes::TearDown();
    }

    size_t forged_sent = 0;
};

// A flood of forged requests, 20 000 a second as from 1 MB/s, from few or
// many addresses: a newcomer's request gets a slot at once, whenever it
// comes, and the handshake keeps it for at least as many further requests
// as there are other pending ones; typically for a good part of the time
// the flooding addresses take to push all of those out, at one a second each.
TEST_F(Requests, ANewcomerGetsASlotAtOnceAndKeepsItThroughAForgedFlood) {
    constexpr uint64_t GAP = 50'000;  // ns between forged requests: 20 000 a second
    constexpr uint32_t NEWCOMER = 0xC0A80001;
    constexpr size_t ATTEMPTS = 24;
    for (const size_t addresses : {size_t(64), size_t(256), size_t(1024), size_t(100'000)}) {
        SCOPED_TRACE(addresses);
        for (size_t i = 0; i < host->peerCount; ++i) host->peers[i].state = ENET_PEER_STATE_DISCONNECTED;
        guard = HandshakeGuard{};
        // Two seconds of flood first: every slot is long taken.
        uint64_t now = forged(addresses, 40'000, T0, GAP);
        for (size_t i = 0; i < host->peerCount; ++i) ASSERT_TRUE(is_pending(i));

        // The others go at one a second from each address: 1 / addresses of a
        // second each, in forged requests, or at the fastest one each.
        const size_t others = host->peerCount - 1;
        const size_t expected = std::max<size_t>(others, others * 20'000 / addresses);
        std::vector<size_t> lived;
        for (uint32_t attempt = 0; attempt < ATTEMPTS; ++attempt) {
            const uint32_t id = 0x1000 + attempt;
            const uint32_t newcomer = NEWCOMER + attempt;
            const long slot = request(newcomer, 5000, id, now);
            ASSERT_GE(slot, 0) << "attempt " << attempt;
            // Its resend takes nobody's slot.
            EXPECT_EQ(request(newcomer, 5000, id, now + GAP / 2), -1);
            size_t n = 0;
            for (; n < 2 * expected && still_pending(slot, newcomer, id); ++n) now = forged(addresses, 1, now, GAP);
            EXPECT_GE(n, others) << "attempt " << attempt;
            lived.push_back(n);
            now = forged(addresses, 173 * MS / GAP, now, GAP);  // the next at another point of the flood
        }
        std::sort(lived.begin(), lived.end());
        EXPECT_GE(lived[ATTEMPTS / 2], expected / 2);
    }
}

TEST_F(Requests, AnAddressPushesOthersOutOnlyAFewTimesASecond) {
    for (size_t i = 0; i < host->peerCount; ++i) pending(i, 0x0B000000 + uint32_t(i), uint32_t(i + 1), T0);
    // A hundred requests in a second from one address, each from a port of its own.
    size_t taken = 0;
    for (uint32_t i = 0; i < 100; ++i)
        taken += request(0x0D000001, uint16_t(30000 + i), 900 + i, T0 + i * 10 * MS) >= 0;
    EXPECT_EQ(taken, HANDSHAKE_EVICTIONS.burst + HANDSHAKE_EVICTIONS.per_second * 1 - 1);
    // Another address still gets in meanwhile.
    EXPECT_GE(request(0x0D000002, 30000, 1, T0 + 1000 * MS), 0);
    // A quiet second later the address may again.
    EXPECT_GE(request(0x0D000001, 31000, 2, T0 + 3000 * MS), 0);
}

TEST_F(Requests, AddressesThatFinishedAHandshakeMakeWayLast) {
    // A player from 10.9.9.9 once finished its handshake, then left.
    const long player = request(0x0A090909, 7000, 1, T0);
    ASSERT_GE(player, 0);
    guard.step(*host, T0 + MS);
    host->peers[size_t(player)].state = ENET_PEER_STATE_CONNECTED;
    guard.step(*host, T0 + 2 * MS);
    host->peers[size_t(player)].state = ENET_PEER_STATE_DISCONNECTED;

    // It comes back first, then forged requests fill every other slot.
    const long back = request(0x0A090909, 7001, 2, T0 + 10 * MS);
    ASSERT_GE(back, 0);
    uint64_t now = T0 + 11 * MS;
    for (size_t i = 1; i < host->peerCount; ++i) ASSERT_GE(request(0x0B000000 + uint32_t(i), 1, uint32_t(i), now), 0);
    // Twice as many newcomers from addresses of their own push out every
    // other one, then one another, oldest first; its handshake stays.
    for (size_t i = 1; i < 2 * host->peerCount; ++i) {
        ASSERT_GE(request(0x0C000000 + uint32_t(i), 1, uint32_t(i), now + i * MS), 0) << i;
        EXPECT_TRUE(still_pending(back, 0x0A090909, 2)) << i;
    }
    // Among handshakes from such addresses alone, the oldest goes first again.
    for (size_t i = 0; i < host->peerCount; ++i)
        if (long(i) != back) host->peers[i].address.host = ENET_HOST_TO_NET_32(0x0A090909);
    EXPECT_GE(request(0x0D000001, 1, 1, now + 200 * MS), 0);
    EXPECT_FALSE(still_pending(back, 0x0A090909, 2));
}

}  // namespace
