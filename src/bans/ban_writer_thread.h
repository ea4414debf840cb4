// The ban writer's own thread: writes the batches the loop posts, in order,
// and leaves the results for the loop to collect. It shares nothing with the
// loop but its queue and its results; it never takes the server lock and
// never touches the Server.
#pragma once

#include <utility>
#include <vector>

#include "bans/ban_writer.h"
#include "run/batch_thread.h"

class BanWriterThread final : public BanWriter {
  public:
    explicit BanWriterThread(BanWriteFunction write_function = nullptr);
    // Writes what is still queued, then joins the thread: a stop in order
    // loses no ban that was posted.
    ~BanWriterThread() override = default;
    BanWriterThread(const BanWriterThread&) = delete;
    BanWriterThread& operator=(const BanWriterThread&) = delete;

    void post(BanBatch batch) override { thread_.post(std::move(batch)); }
    void take_results(std::vector<BanWriteResult>& out) override { thread_.take(out); }
    void drain() override { thread_.drain(); }

  private:
    BanReplica replica_;                            // the thread's alone
    BatchThread<BanBatch, BanWriteResult> thread_;  // last: started once everything it uses exists
};
