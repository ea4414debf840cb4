// What ends the loop's sleep besides its own timers: the wake descriptor that
// other threads write when they hand the loop work, and the transport's own
// timers, which the loop's wait must not outlast.
#include <enet/time.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <future>
#include <memory>

#include "core/loop_wake.h"
#include "protocol/transport.h"
#include "run/worker.h"

namespace {

// Whether the descriptor is readable within the time given (0: right now).
// The wait only bounds a test that would otherwise hang; nothing is timed.
bool woken(int timeout_ms = 0) {
    pollfd fd{loop_wake_fd(), POLLIN, 0};
    return poll(&fd, 1, timeout_ms) == 1;
}

TEST(LoopWake, AWakeEndsTheNextWaitUntilTakenBack) {
    loop_wake_open();
    loop_wake_open();  // once only: the descriptor stays the one the loop watches
    ASSERT_GE(loop_wake_fd(), 0);
    loop_wake_clear();
    EXPECT_FALSE(woken());
    loop_wake();
    loop_wake();
    EXPECT_TRUE(woken());
    EXPECT_TRUE(woken());  // still readable: only the loop takes it back
    loop_wake_clear();     // every wake so far at once
    EXPECT_FALSE(woken());
}

// A job finished by the worker thread is seen by the loop only in a pass:
// the worker wakes it, after the job's result is published.
TEST(LoopWake, TheWorkerWakesTheLoopOnceAJobIsDone) {
    struct Gated final : Job {
        std::shared_future<void> gate;
        void run() override { gate.wait(); }
    };
    loop_wake_open();
    loop_wake_clear();
    std::promise<void> open;
    auto job = std::make_shared<Gated>();
    job->gate = open.get_future().share();
    WorkerThread worker;
    worker.post(job);
    EXPECT_FALSE(woken());  // held at the gate: nothing for the loop yet
    open.set_value();
    ASSERT_TRUE(woken(10'000));
    EXPECT_TRUE(job->done());
    loop_wake_clear();
}

class HostTimers : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(enet_initialize(), 0);
        ENetAddress address{};
        enet_address_set_host_ip(&address, "127.0.0.1");
        server.reset(enet_host_create(&address, 4, 2, 0, 0));
        client.reset(enet_host_create(nullptr, 1, 2, 0, 0));
        ASSERT_TRUE(server && client);
        to_server.port = server->address.port;
        enet_address_set_host_ip(&to_server, "127.0.0.1");
    }
    void TearDown() override {
        client.reset();
        server.reset();
        enet_deinitialize();
    }
    // Services both hosts, without waiting, until the client is connected
    // (bounded: loopback answers within a few rounds).
    bool connect() {
        ENetPeer* peer = enet_host_connect(client.get(), &to_server, 2, 0);
        if (!peer) return false;
        ENetEvent event;
        bool client_in = false, server_in = false;
        for (int i = 0; i < 2000 && !(client_in && server_in); ++i) {
            while (enet_host_service(client.get(), &event, 1) > 0) client_in |= event.type == ENET_EVENT_TYPE_CONNECT;
            while (enet_host_service(server.get(), &event, 1) > 0) server_in |= event.type == ENET_EVENT_TYPE_CONNECT;
        }
        return client_in && server_in;
    }

    EnetHostPtr server, client;
    ENetAddress to_server{};
};

// Each timer the host keeps for a peer sets a time the loop wakes by: none
// without peers, the resend of what is not yet acknowledged (a connect
// request, a reliable packet), the ping of a quiet connection, and at once
// for an event the host holds for dispatch.
TEST_F(HostTimers, EveryPeerTimerBoundsTheWaitAndNoPeerSetsNone) {
    EXPECT_EQ(host_next_due_ms(server.get()), -1);
    EXPECT_EQ(host_next_due_ms(nullptr), -1);

    {
        // A connect request on its way: resent if unanswered, so never -1.
        EnetHostPtr lonely(enet_host_create(nullptr, 1, 2, 0, 0));
        ASSERT_TRUE(lonely);
        ENetPeer* connecting = enet_host_connect(lonely.get(), &to_server, 2, 0);
        ASSERT_NE(connecting, nullptr);
        enet_host_flush(lonely.get());
        const int64_t resend = host_next_due_ms(lonely.get());
        EXPECT_GE(resend, 1);
        EXPECT_LE(resend, int64_t(ENET_TIME_DIFFERENCE(connecting->nextTimeout, enet_time_get())) + 1);
        enet_peer_reset(connecting);
        EXPECT_EQ(host_next_due_ms(lonely.get()), -1);
    }

    ASSERT_TRUE(connect());
    ENetPeer* peer = &client->peers[0];
    // Quiet and acknowledged: the next ping, within the ping interval.
    const int64_t ping = host_next_due_ms(client.get());
    EXPECT_GE(ping, 1);
    EXPECT_LE(ping, int64_t(peer->pingInterval));

    // A reliable packet sent and not yet acknowledged: its resend time.
    EnetPacketPtr packet(enet_packet_create("x", 1, ENET_PACKET_FLAG_RELIABLE));
    ASSERT_EQ(enet_peer_send(peer, 0, packet.get()), 0);
    packet.release();
    enet_host_flush(client.get());
    ASSERT_FALSE(enet_list_empty(&peer->sentReliableCommands));
    const int64_t unacknowledged = host_next_due_ms(client.get());
    EXPECT_GE(unacknowledged, 1);
    EXPECT_LE(unacknowledged, int64_t(ENET_TIME_DIFFERENCE(peer->nextTimeout, enet_time_get())) + 1);

    // The server holds the packet as an event for dispatch: due at once.
    ENetEvent event;
    bool received = false;
    for (int i = 0; i < 2000 && !received; ++i) {
        // Receives into the dispatch queue without dispatching.
        enet_host_service(server.get(), nullptr, 1);
        received = !enet_list_empty(&server->dispatchQueue);
    }
    ASSERT_TRUE(received);
    EXPECT_EQ(host_next_due_ms(server.get()), 0);
    while (enet_host_check_events(server.get(), &event) > 0)
        if (event.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(event.packet);
    EXPECT_GE(host_next_due_ms(server.get()), 1);
}

}  // namespace
