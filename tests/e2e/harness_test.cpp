// The end-to-end harness itself, where its behaviour is more than plumbing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "server_process.h"
#include "test_client.h"

using namespace std::chrono_literals;

// Checks the harness on three points: a port lost between choice and start is replaced, colour
// codes vanish from captured text, and empty packets leave a client able to join. The first test
// occupies the chosen port with a socket of its own, so start() has to move to another one and
// server.port() must be read again afterwards.
TEST(Harness, PortTakenAfterItWasPickedIsReplaced) {
    ServerProcess server;
    server.write_flat_map();
    const uint16_t picked = server.port();
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(picked);
    // A UDP socket, since that is what ENet binds; it stays open until the server has stopped, so
    // the port cannot become free for a retry.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    ASSERT_TRUE(server.start());
    EXPECT_NE(server.port(), picked);
    ASSERT_TRUE(server.wait_for_output("Server started", 20s)) << server.output() << server.errors();
    // Compares the port the server logged with the one the harness reports, as clients connect to
    // the latter.
    EXPECT_NE(server.output().find("Creating server at port " + std::to_string(server.port())), std::string::npos);
    EXPECT_EQ(server.errors(), "");  // the failed first attempt is forgotten
    EXPECT_EQ(server.stop(20s), 0);
    close(fd);
}

TEST(Harness, StripColorsLeavesTheText) {
    EXPECT_EQ(ServerProcess::strip_colors("\e[38;2;210;10;200m21/12\e[0;37m \e[0;32mSTATUS: up\e[0;37m\n"),
              "21/12 STATUS: up\n");
}

// ENet's compressor used to read through the null data pointer of an empty
// packet, which ended the test process.
TEST(Harness, ClientSendsEmptyPacketsAndCarriesOn) {
    ServerProcess server;
    server.write_flat_map();
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.wait_for_output("Server started", 20s)) << server.output() << server.errors();
    TestClient client;
    ASSERT_TRUE(client.connect(server.port()));
    // Once reliably, the default, and once unreliably; the join that follows shows the connection
    // survived both.
    EXPECT_TRUE(client.send_bytes({}));
    EXPECT_TRUE(client.send_bytes({}, false));
    auto join = client.complete_join({.name = "Empty", .map_x = 64, .map_y = 64, .decode_map = false});
    ASSERT_TRUE(join.ok) << join.error;
    EXPECT_TRUE(client.wait_for(pkt::ID_WORLD_UPDATE, 5s).has_value());
    EXPECT_TRUE(client.connected());
    EXPECT_EQ(server.stop(), 0);
}
