// Which call the game-server SDK is owed next, given the loop's latest
// progress and the time (milliseconds of a steady clock): ready once the
// world is loaded, a health ping every SDK_HEALTH_PERIOD_MS while the loop's
// stamp moves, and the player labels whenever they change. After a failed
// call every call waits, the wait doubling up to SDK_LONGEST_RETRY_MS.
// No input or output here: fleet/sdk_reporter.h makes the calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "fleet/progress.h"

// Well within the operator's usual health period of 5 s.
constexpr uint64_t SDK_HEALTH_PERIOD_MS = 2000;
constexpr uint64_t SDK_FIRST_RETRY_MS = 500;
constexpr uint64_t SDK_LONGEST_RETRY_MS = 4000;

// The label keys (the sidecar adds its own prefix).
constexpr const char* PLAYERS_LABEL = "players";
constexpr const char* PLAYER_NAMES_LABEL = "player_names";

struct SdkCall {
    enum class What : uint8_t { Ready, Health, Players, PlayerNames, Shutdown };
    What what = What::Ready;
    std::string method;
    std::string path;
    std::string body;
    // What was reported: the stamp of a health ping, the value of a label.
    uint64_t stamp = 0;
    std::string value;
};

// The call that tells the SDK the server is going away.
SdkCall sdk_shutdown_call();

// Whether an outcome changed the SDK's standing: the first failure after a
// success (or before any), and the first success after a failure.
enum class SdkChange { None, Lost, Back };

class SdkSchedule {
  public:
    // The call due now, or none.
    std::optional<SdkCall> due(uint64_t now_ms, const FleetProgress& progress) const;
    // Takes a call's outcome: answered with success, or not.
    SdkChange record(const SdkCall& call, bool ok, uint64_t now_ms);

    bool ready_reported() const { return ready_; }
    bool lost() const { return lost_; }

  private:
    bool ready_ = false;
    bool lost_ = false;
    uint32_t failures_ = 0;
    uint64_t retry_at_ms_ = 0;
    uint64_t next_health_ms_ = 0;
    uint64_t health_stamp_ = 0;  // the stamp the last ping was sent for
    std::optional<std::string> players_told_, names_told_;
};
