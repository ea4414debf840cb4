// Connect requests that never finish their handshake (as from forged
// addresses) keep a genuine newcomer out for at most 3 s, in a burst or in a
// steady flood from many addresses.
#include <arpa/inet.h>
#include <enet/enet.h>
#include <enet/protocol.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "forged.h"
#include "log_lines.h"
#include "server_process.h"
#include "test_client.h"

using namespace std::chrono_literals;

namespace {

const std::string STARTED = piped("\e[0;32mSTATUS: Server started\e[0;37m\n");
constexpr int BURST = 64;  // as many as the host has peer slots

// One UDP socket per request: each request comes from a port of its own and
// none of them ever answers the server.
class Sockets {
  public:
    ~Sockets() {
        for (int fd : fds_) close(fd);
    }
    // Sends a connect request from a fresh socket bound to the address.
    bool connect_request(const char* from, uint16_t port, uint32_t connect_id) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        fds_.push_back(fd);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from, &local.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return false;

        std::vector<uint8_t> bytes;
        const uint16_t field = uint16_t(ENET_PROTOCOL_MAXIMUM_PEER_ID) | uint16_t(ENET_PROTOCOL_HEADER_FLAG_SENT_TIME);
        bytes.insert(bytes.end(), {uint8_t(field >> 8), uint8_t(field), 0, 1});
        ENetProtocolConnect connect{};
        connect.header.command =
            uint8_t(ENET_PROTOCOL_COMMAND_CONNECT) | uint8_t(ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE);
        connect.header.reliableSequenceNumber = ENET_HOST_TO_NET_16(1);
        connect.outgoingPeerID = ENET_HOST_TO_NET_16(0);
        connect.mtu = ENET_HOST_TO_NET_32(1400);
        connect.windowSize = ENET_HOST_TO_NET_32(32768);
        connect.channelCount = ENET_HOST_TO_NET_32(2);
        connect.packetThrottleInterval = ENET_HOST_TO_NET_32(5000);
        connect.packetThrottleAcceleration = ENET_HOST_TO_NET_32(2);
        connect.packetThrottleDeceleration = ENET_HOST_TO_NET_32(2);
        connect.connectID = connect_id;
        connect.data = ENET_HOST_TO_NET_32(3);
        const uint8_t* raw = reinterpret_cast<const uint8_t*>(&connect);
        bytes.insert(bytes.end(), raw, raw + sizeof connect);

        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
               ssize_t(bytes.size());
    }

  private:
    std::vector<int> fds_;
};

class Handshakes : public ::testing::Test {
  protected:
    void SetUp() override {
        server.write_flat_map();
        ASSERT_TRUE(server.start());
        ASSERT_TRUE(server.wait_for_output(STARTED, 20s)) << server.output() << server.errors();
    }
    void TearDown() override {
        if (server.running()) {
            EXPECT_EQ(server.stop(), 0) << server.errors();
        }
    }
    // A genuine client from the address joins, waiting at most 3 s to be let in.
    void newcomer_gets_in(const char* from) {
        TestClient client(from);
        ASSERT_TRUE(client.connect(server.port(), 3, 3000ms)) << "kept out for 3 s";
        TestClient::JoinOptions options;
        options.map_x = options.map_y = options.map_z = 64;
        auto joined = client.complete_join(options);
        EXPECT_TRUE(joined.ok) << joined.error;
        client.disconnect();
    }

    ServerProcess server;
    std::mt19937 rng{std::random_device{}()};
};

TEST_F(Handshakes, BurstFromOneAddressManyPortsLetsANewcomerFromItIn) {
    Sockets burst;
    for (int i = 0; i < BURST; ++i) ASSERT_TRUE(burst.connect_request("127.0.0.1", server.port(), rng()));
    newcomer_gets_in("127.0.0.1");
    newcomer_gets_in("127.0.0.2");
}

TEST_F(Handshakes, BurstFromManyAddressesLetsANewcomerIn) {
    Sockets burst;
    for (int i = 0; i < BURST; ++i) {
        const std::string from = "127.0.1." + std::to_string(i + 1);
        ASSERT_TRUE(burst.connect_request(from.c_str(), server.port(), rng()));
    }
    newcomer_gets_in("127.0.0.1");
    // And again right after another burst, the slots having been churned.
    for (int i = 0; i < BURST; ++i) {
        const std::string from = "127.0.2." + std::to_string(i + 1);
        ASSERT_TRUE(burst.connect_request(from.c_str(), server.port(), rng()));
    }
    newcomer_gets_in("127.0.0.3");
}

// Forged requests from 256 loopback addresses, 4000 a second (200 KB/s),
// every one with a connect id of its own: newcomers join meanwhile, one
// after another. With the slots handed out first come, first served, the
// flood's requests took every slot as it came free, and none got in.
TEST_F(Handshakes, NewcomersJoinWhileForgedRequestsFloodFromManyAddresses) {
    ForgedSources sources((127u << 24) | (16u << 16) | 1, 256);  // 127.16.0.1 on
    ASSERT_TRUE(sources.ok());
    ForgedFlood flood(sources, server.port(), 4000, 30,
                      [this](uint64_t n) { return connect_datagram(uint32_t(rng()), uint16_t(n % 4096)); });
    // Long enough for the flood to hold every slot many times over.
    std::this_thread::sleep_for(1s);
    for (const char* from : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
        SCOPED_TRACE(from);
        newcomer_gets_in(from);
    }
    flood.stop();
    EXPECT_GT(flood.sent(), 4000u);
}

}  // namespace
