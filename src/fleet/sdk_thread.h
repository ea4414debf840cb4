// The thread that reports to the game-server SDK: every SDK_STEP_MS it reads
// the loop's latest progress from the board and makes the calls due. It
// never takes server.lock, so a slow or missing sidecar never holds the
// game up; a loop that hangs stops publishing, and with it the health pings.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "fleet/progress.h"
#include "fleet/sdk_reporter.h"

constexpr std::chrono::milliseconds SDK_STEP_MS{250};

class FleetSdkThread {
  public:
    FleetSdkThread(const ProgressBoard& board, uint16_t port);
    // Stops the thread without a shutdown report.
    ~FleetSdkThread();
    FleetSdkThread(const FleetSdkThread&) = delete;
    FleetSdkThread& operator=(const FleetSdkThread&) = delete;

    // The orderly stop: ends the thread (after the call under way, if any),
    // then tells the SDK the server is shutting down.
    void stop_and_report_shutdown();

  private:
    void run();
    void stop();

    const ProgressBoard& board_;
    SdkReporter reporter_;
    std::mutex mutex_;  // guards stopped_ only
    std::condition_variable changed_;
    bool stopped_ = false;
    std::thread thread_;
};
