/*
 * Runs an ENet host on the loopback address and turns its events into counters and a list of
 * messages. service() is the one place that handles events; wait_until() calls it in a loop and
 * next_message() builds on that. They share the host and the counters without a lock, so they
 * belong on one thread. If the host could not be created, service() and drop_clients() do nothing
 * and port() is 0.
 */
#include "fake_master.h"

#include <fcntl.h>

#include <cstdlib>
#include <mutex>

namespace {

using Clock = std::chrono::steady_clock;

void initialise_enet_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (enet_initialize() == 0) std::atexit(enet_deinitialize);
    });
}

constexpr size_t MASTER_PEERS = 8;
constexpr size_t MASTER_CHANNELS = 2;

}  // namespace

FakeMaster::FakeMaster(uint16_t port) {
    initialise_enet_once();
    ENetAddress address{};
    enet_address_set_host_ip(&address, "127.0.0.1");
    address.port = port;
    host_.reset(enet_host_create(&address, MASTER_PEERS, MASTER_CHANNELS, 0, 0));
    if (!host_) return;
    // A server started by the test afterwards must not inherit the socket: it
    // would keep the port taken after this master has gone.
    fcntl(host_->socket, F_SETFD, FD_CLOEXEC);
    // The server compresses what it sends; without the same coder it would be dropped.
    enet_host_compress_with_range_coder(host_.get());
}

// The bound port is read back from the host, as it differs from the requested one when that was 0.
uint16_t FakeMaster::port() const { return host_ ? host_->address.port : 0; }

std::string FakeMaster::address() const { return "127.0.0.1:" + std::to_string(port()); }

void FakeMaster::service(uint32_t timeout_ms) {
    if (!host_) return;
    ENetEvent event;
    uint32_t wait = timeout_ms;
    // Bounded, so a flood cannot hold a test.
    for (int i = 0; i < 10000 && enet_host_service(host_.get(), &event, wait) > 0; ++i) {
        // Only the first call may block; the later ones take what is already there, so the wait
        // does not add up per event.
        wait = 0;
        switch (event.type) {
            case ENET_EVENT_TYPE_CONNECT:
                ++connects;
                last_connect_data = event.data;
                last_channel_count = event.peer->channelCount;
                break;
            case ENET_EVENT_TYPE_DISCONNECT:
                ++disconnects;
                break;
            case ENET_EVENT_TYPE_RECEIVE: {
                EnetPacketPtr packet(event.packet);
                messages.emplace_back(packet->data, packet->data + packet->dataLength);
                break;
            }
            case ENET_EVENT_TYPE_NONE:
                break;
        }
    }
}

bool FakeMaster::wait_until(const std::function<bool()>& condition, Duration timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!condition()) {
        // Asked again so that the result is the latest value. With a timeout of 0 the condition is
        // tested without any service.
        if (Clock::now() >= deadline) return condition();
        if (between) between();
        service(2);
    }
    return true;
}

std::optional<std::vector<uint8_t>> FakeMaster::next_message(Duration timeout) {
    // taken_ counts the messages handed out, while messages keeps them all: with three received
    // and taken_ at 1, the second is returned at once. Clearing messages alone would hide new
    // arrivals until their number passed taken_.
    if (!wait_until([&] { return messages.size() > taken_; }, timeout)) return std::nullopt;
    return messages[taken_++];
}

void FakeMaster::drop_clients() {
    if (!host_) return;
    for (size_t i = 0; i < host_->peerCount; ++i) {
        ENetPeer* peer = &host_->peers[i];
        // ENet raises no local event for this kind of disconnect, so disconnects does not count
        // it.
        if (peer->state != ENET_PEER_STATE_DISCONNECTED) enet_peer_disconnect_now(peer, 0);
    }
    enet_host_flush(host_.get());
}
