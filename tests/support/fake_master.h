// A stand-in for the list server, for tests of the master-server client: an
// ENet host of its own on 127.0.0.1 that accepts connections and records
// what arrives. Nothing happens unless service() or a wait pumps it, and
// every wait is bounded by its timeout.
//
//     FakeMaster master;
//     config["master_address"] = master.address();
//     ... start the server ...
//     auto registration = master.next_message(std::chrono::seconds(5));
#pragma once

#include <enet/enet.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "protocol/transport.h"

class FakeMaster {
  public:
    using Duration = std::chrono::milliseconds;

    // port 0: any free one.
    explicit FakeMaster(uint16_t port = 0);
    FakeMaster(const FakeMaster&) = delete;
    FakeMaster& operator=(const FakeMaster&) = delete;

    bool valid() const { return host_ != nullptr; }
    uint16_t port() const;
    // The text of "master_address" that names this master.
    std::string address() const;

    // Run between the services of every wait: the other end's own service
    // when both ends live in one thread.
    std::function<void()> between;

    // Waits up to timeout_ms for the first event, then takes whatever else waits.
    void service(uint32_t timeout_ms = 0);
    // Services until the condition holds or the time is up; its last value.
    bool wait_until(const std::function<bool()>& condition, Duration timeout);
    // The next message not returned before, waiting for it if needed.
    std::optional<std::vector<uint8_t>> next_message(Duration timeout);
    // Ends every connection at once, telling the other ends.
    void drop_clients();

    size_t connects = 0;
    size_t disconnects = 0;
    uint32_t last_connect_data = 0;
    size_t last_channel_count = 0;
    std::vector<std::vector<uint8_t>> messages;

  private:
    EnetHostPtr host_;
    size_t taken_ = 0;
};
