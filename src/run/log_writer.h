// The thread that writes the log queue (log/log_queue.h) to standard output
// and standard error, so that the game never waits for whoever reads them.
#pragma once

#include <chrono>
#include <thread>

// How long the last lines may wait for a full output at the end.
constexpr std::chrono::milliseconds LOG_FINAL_GRACE{2000};

// Starts the writer; lines are queued from then on. The destructor writes
// what is left (waiting at most LOG_FINAL_GRACE for a stopped reader), joins
// the thread, and lines are written at once again afterwards.
class LogWriter {
  public:
    LogWriter();
    ~LogWriter();
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

  private:
    std::thread thread_;
};
