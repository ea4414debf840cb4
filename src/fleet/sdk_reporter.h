// The calls to the game-server SDK on 127.0.0.1: what fleet/sdk_schedule.h
// says is due, made over fleet/http_client.h, with one log line when the SDK
// stops answering and one when it answers again. Holds no server lock and
// starts no thread: fleet/sdk_thread.h runs it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "fleet/progress.h"
#include "fleet/sdk_schedule.h"

// The environment variable the operator's sidecar gives its port in, and
// the port when it does not.
constexpr const char* SDK_PORT_VARIABLE = "AGONES_SDK_HTTP_PORT";
constexpr uint16_t SDK_DEFAULT_PORT = 9358;
// Each call, all of it; the sidecar is on the same machine.
constexpr std::chrono::milliseconds SDK_CALL_TIMEOUT{1000};
// The most calls of one step, so that a stop is never kept waiting long.
constexpr size_t SDK_CALLS_PER_STEP = 4;

// The port from the variable's text (or null): SDK_DEFAULT_PORT unless it is
// a whole number from 1 to 65535; a text that is not one is warned about.
uint16_t sdk_port(const char* text);

class SdkReporter {
  public:
    explicit SdkReporter(uint16_t port, std::chrono::milliseconds timeout = SDK_CALL_TIMEOUT)
        : port_(port), timeout_(timeout) {}

    // Makes the calls due now, in order, until none is or one fails (at most
    // SDK_CALLS_PER_STEP). Returns how many were made.
    size_t step(uint64_t now_ms, const FleetProgress& progress);
    // Tells the SDK the server is shutting down: one attempt.
    void report_shutdown();

    const SdkSchedule& schedule() const { return schedule_; }
    uint16_t port() const { return port_; }

  private:
    bool make(const SdkCall& call, uint64_t now_ms);

    uint16_t port_;
    std::chrono::milliseconds timeout_;
    SdkSchedule schedule_;
};
