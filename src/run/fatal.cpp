/*
 * Ends the process by two routes, each giving queued log lines a bounded time to drain first.
 */
#include "run/fatal.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "log/log.h"
#include "log/log_queue.h"
#include "run/log_writer.h"

void fatal_exit(int status) {
    // The lines saying why are still in the queue.
    log_queue().drain(LOG_FINAL_GRACE);
    std::exit(status);
}

void watchdog_exit() {
    std::this_thread::sleep_for(std::chrono::milliseconds(SHUTDOWN_GRACE_MS));
    log_failure("Server did not respond for 5 seconds. Killing it with fire...");
    // Bounded, so a stalled log reader cannot keep the process alive.
    log_queue().drain(std::chrono::milliseconds(1000));
    _exit(-1);
}
