// What the loop tells the reports that go out of the process (the
// game-server SDK, the service manager): a stamp that moves with the loop's
// progress, and the players. The loop publishes it once a second; a reporter
// on a thread of its own reads the latest copy and never the Server.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct FleetProgress {
    // Counts the publications, from 1; 0 before the first, which the loop
    // makes once the world is loaded. It stands still while the loop does.
    uint64_t stamp = 0;
    uint32_t players = 0;            // in the game
    std::vector<std::string> names;  // theirs, by player id

    bool operator==(const FleetProgress&) const = default;
};

// The latest progress, handed from the loop to a reporter thread. Its own
// lock is held only to copy, never with server.lock by a reporter.
class ProgressBoard {
  public:
    void publish(FleetProgress progress) {
        std::lock_guard<std::mutex> guard(mutex_);
        latest_ = std::move(progress);
    }
    FleetProgress latest() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return latest_;
    }

  private:
    mutable std::mutex mutex_;
    FleetProgress latest_;
};

// The loop's side of the reports, kept on the Server (fleet/publish.h).
struct FleetReports {
    ProgressBoard board;
    uint64_t stamp = 0;
    bool published = false;
    int64_t published_s = 0;  // the loop's calendar second of the last publication
    // Half the service manager's watchdog period; 0 when it keeps none.
    uint64_t watchdog_every_ns = 0;
    bool watchdog_sent = false;
    uint64_t watchdog_sent_ns = 0;
    std::string status;  // the last STATUS= told
};
