// The master-server client: registration with the list of public servers,
// the player-count reports, the keep-alive thread and /master. Every use of
// the master connection (server.master: host, peer) happens under server.lock.
#pragma once

#include <enet/enet.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "protocol/packets.h"

struct Server;
struct CommandCall;

constexpr uint32_t MASTER_CONNECT_DATA = 31;
constexpr uint32_t MASTER_RECONNECT_DELAY_S = 30;
// Names the reconnect delay in seconds instead, so tests need not wait 30.
constexpr const char* MASTER_RECONNECT_DELAY_VARIABLE = "TESSARK_MASTER_RECONNECT_SECONDS";

// The registration for the server's current name, game mode and map.
pkt::MasterRegistration master_registration(const Server& server, uint16_t port);

// The list server's address. Looking a name up may wait on the network, so
// callers never hold the lock; an error line when it cannot be resolved.
std::optional<ENetAddress> master_resolve(const std::string& host, uint16_t port);

// Creates a fresh client host and asks the master server for a connection,
// without waiting for the answer: the keep-alive thread completes the
// connection and then sends the registration.
void master_connect(Server& server);

enum class MasterService { Kept, Lost };
// One service of the master host without waiting: the connection's
// confirmation sends the registration, anything the master sends is
// discarded. A failing service, a lost or refused connection, or a host whose
// connect could not be made destroys the host, logs the warning and returns
// Lost.
MasterService master_service(Server& server);

// Recounts the players in the game into players_in_game and sends the count;
// nothing happens unless registration is on and a master peer exists.
void master_report_count(Server& server);

// A wait that ends at once when stopped.
class StopSignal {
  public:
    // False when stopped, before or during the wait.
    bool wait_for(std::chrono::nanoseconds duration);
    void stop();

  private:
    std::mutex mutex_;  // guards stopped_ only; never held with server.lock
    std::condition_variable changed_;
    bool stopped_ = false;
};

// The keep-alive thread body: once a wall-clock second, while registration
// is on, one master_service under the lock; after a loss, the reconnect.
// Ends when running is 0 or the signal is stopped, destroying the host.
void master_keepalive_thread(Server& server, StopSignal& stop);

// After a loss: the reconnect delay without the lock, so the game goes on,
// then a fresh master_connect under it. False when stopped meanwhile.
bool master_wait_and_reconnect(Server& server, StopSignal& stop);

// Runs the keep-alive thread from construction to stop() (or destruction),
// which wakes it and joins it.
class MasterKeepalive {
  public:
    explicit MasterKeepalive(Server& server);
    ~MasterKeepalive();
    MasterKeepalive(const MasterKeepalive&) = delete;
    MasterKeepalive& operator=(const MasterKeepalive&) = delete;
    void stop();

  private:
    StopSignal signal_;
    std::thread thread_;
};

// The reconnect delay: MASTER_RECONNECT_DELAY_S unless the text (the
// variable's value, or null) is a whole number of seconds up to 3600.
uint32_t master_reconnect_delay(const char* text);

// /master: switches registration off (dropping the connection) or on (with a
// fresh connection).
void cmd_master(Server& server, CommandCall& call);
