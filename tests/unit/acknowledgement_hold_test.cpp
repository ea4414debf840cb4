// The game transport holds the acknowledgements it owes a client with the
// client's packets, so they leave in the datagram of its next release (the
// world update's) instead of one of their own; real hosts on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "protocol/transport.h"

namespace {

using namespace std::chrono_literals;

struct ClientHost {
    void operator()(ENetHost* h) const { enet_host_destroy(h); }
};

class AcknowledgementHold : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(enet_initialize(), 0);
        ENetAddress at{};
        enet_address_set_host_ip(&at, "127.0.0.1");
        at.port = 0;
        EnetHostPtr host(enet_host_create(&at, 4, 1, 0, 0));
        ASSERT_TRUE(host);
        server = host.get();
        ENetAddress bound{};
        ASSERT_EQ(enet_socket_get_address(server->socket, &bound), 0);
        transport = std::make_unique<EnetTransport>(std::move(host));
        client.reset(enet_host_create(nullptr, 1, 1, 0, 0));
        ASSERT_TRUE(client);
        enet_address_set_host_ip(&bound, "127.0.0.1");
        to_server = enet_host_connect(client.get(), &bound, 1, 0);
        ASSERT_NE(to_server, nullptr);
        // Until both ends are connected and nothing is left in flight.
        for (int i = 0; i < 400 && !(connected() && settled()); ++i) {
            pump_client();
            ENetEvent e;
            while (transport->service(e) > 0)
                if (e.type == ENET_EVENT_TYPE_CONNECT) from_client = e.peer;
            transport->release_overdue(0);
            enet_host_flush(server);
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(connected() && settled());
    }
    void TearDown() override { enet_deinitialize(); }

    bool connected() const {
        return from_client && from_client->state == ENET_PEER_STATE_CONNECTED &&
               to_server->state == ENET_PEER_STATE_CONNECTED;
    }
    bool settled() const {
        return enet_list_empty(&to_server->sentReliableCommands) &&
               enet_list_empty(&from_client->sentReliableCommands) &&
               transport->held_acknowledgements(from_client) == 0;
    }
    // Services the client without waiting; true when a packet came.
    bool pump_client() {
        bool got = false;
        ENetEvent e;
        while (enet_host_service(client.get(), &e, 0) > 0)
            if (e.type == ENET_EVENT_TYPE_RECEIVE) {
                got = true;
                enet_packet_destroy(e.packet);
            }
        return got;
    }
    // Has the client send a reliable packet and the server receive it.
    void client_sends_reliable() {
        const uint8_t bytes[3] = {1, 2, 3};
        ASSERT_EQ(enet_peer_send(to_server, 0, enet_packet_create(bytes, 3, ENET_PACKET_FLAG_RELIABLE)), 0);
        enet_host_flush(client.get());
        bool received = false;
        for (int i = 0; i < 500 && !received; ++i) {
            ENetEvent e;
            while (transport->service(e) > 0)
                if (e.type == ENET_EVENT_TYPE_RECEIVE) {
                    received = true;
                    enet_packet_destroy(e.packet);
                }
            if (!received) std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(received);
    }
    // Services the client until its reliable packets are acknowledged.
    bool client_acknowledged() {
        for (int i = 0; i < 500; ++i) {
            pump_client();
            if (enet_list_empty(&to_server->sentReliableCommands)) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    ENetHost* server = nullptr;
    std::unique_ptr<EnetTransport> transport;
    std::unique_ptr<ENetHost, ClientHost> client;
    ENetPeer* to_server = nullptr;
    ENetPeer* from_client = nullptr;
};

TEST_F(AcknowledgementHold, RidesInTheDatagramOfTheNextRelease) {
    const enet_uint32 sent_before = server->totalSentPackets;
    client_sends_reliable();
    // Received, and nothing went back for it.
    EXPECT_EQ(transport->held_acknowledgements(from_client), 1u);
    EXPECT_TRUE(enet_list_empty(&from_client->acknowledgements));
    EXPECT_EQ(server->totalSentPackets, sent_before);
    const int64_t due = transport->overdue_in_ms(17);
    EXPECT_GE(due, 0);
    EXPECT_LE(due, 17);
    // A release without packets keeps waiting for one with them.
    transport->release_packets(from_client);
    EXPECT_EQ(transport->held_acknowledgements(from_client), 1u);

    // The world update and the acknowledgement: one datagram.
    const enet_uint32 received_before = client->totalReceivedPackets;
    ASSERT_TRUE(transport->send(from_client, 0, OutPacket(std::vector<uint8_t>(40, 2), false)));
    transport->release(from_client);
    enet_host_flush(server);
    EXPECT_EQ(server->totalSentPackets, sent_before + 1);
    EXPECT_EQ(transport->held_acknowledgements(from_client), 0u);
    EXPECT_EQ(transport->overdue_in_ms(17), -1);
    ASSERT_TRUE(client_acknowledged());
    EXPECT_EQ(client->totalReceivedPackets, received_before + 1);
}

TEST_F(AcknowledgementHold, OverdueOnesGoAloneAndThoseOfAGoneConnectionAreDropped) {
    client_sends_reliable();
    transport->release_overdue(60'000);  // not yet
    EXPECT_EQ(transport->held_acknowledgements(from_client), 1u);
    transport->release_overdue(0);
    enet_host_flush(server);
    EXPECT_EQ(transport->held_acknowledgements(from_client), 0u);
    EXPECT_TRUE(client_acknowledged());

    // Held when the connection is reset: never handed to whatever uses the
    // slot next.
    client_sends_reliable();
    ASSERT_EQ(transport->held_acknowledgements(from_client), 1u);
    const enet_uint32 sent_before = server->totalSentPackets;
    enet_peer_reset(from_client);
    transport->release(from_client);
    enet_host_flush(server);
    EXPECT_EQ(transport->held_acknowledgements(from_client), 0u);
    EXPECT_TRUE(enet_list_empty(&from_client->acknowledgements));
    EXPECT_EQ(server->totalSentPackets, sent_before);
}

TEST_F(AcknowledgementHold, ADisconnectIsAcknowledgedAtOnce) {
    // The host reports the disconnect only once it has acknowledged it.
    enet_peer_disconnect(to_server, 0);
    enet_host_flush(client.get());
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
        ENetEvent e;
        while (transport->service(e) > 0) gone = gone || e.type == ENET_EVENT_TYPE_DISCONNECT;
        if (!gone) std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(gone);
    EXPECT_EQ(transport->held_acknowledgements(from_client), 0u);
}

}  // namespace
