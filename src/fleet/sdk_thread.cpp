/*
 * Steps the reporter on a thread that waits on a condition variable, so a stop need not sit out
 * the interval. The join comes before the shutdown report, which keeps the reporter to one thread
 * at a time.
 */
#include "fleet/sdk_thread.h"

// thread_ is declared last, so run() starts with the other members already built.
FleetSdkThread::FleetSdkThread(const ProgressBoard& board, uint16_t port)
    : board_(board), reporter_(port), thread_(&FleetSdkThread::run, this) {}

FleetSdkThread::~FleetSdkThread() { stop(); }

void FleetSdkThread::stop() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopped_ = true;
    }
    changed_.notify_all();
    // Not joinable on a second stop, as when the destructor follows stop_and_report_shutdown().
    if (thread_.joinable()) thread_.join();
}

void FleetSdkThread::stop_and_report_shutdown() {
    stop();
    reporter_.report_shutdown();
}

void FleetSdkThread::run() {
    using namespace std::chrono;
    const auto started = steady_clock::now();
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(mutex_);
            if (changed_.wait_for(guard, SDK_STEP_MS, [&] { return stopped_; })) return;
        }
        const auto now_ms = uint64_t(duration_cast<milliseconds>(steady_clock::now() - started).count());
        reporter_.step(now_ms, board_.latest());
    }
}
