// The ban writer's own thread: writes the batches the loop posts, in order,
// and leaves the results for the loop to collect. It shares nothing with the
// loop but its queue and its results; it never takes the server lock and
// never touches the Server.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "bans/ban_writer.h"

class BanWriterThread final : public BanWriter {
  public:
    explicit BanWriterThread(BanWriteFunction write_function = nullptr);
    // Writes what is still queued, then joins the thread: a stop in order
    // loses no ban that was posted.
    ~BanWriterThread() override;
    BanWriterThread(const BanWriterThread&) = delete;
    BanWriterThread& operator=(const BanWriterThread&) = delete;

    void post(BanBatch batch) override;
    void take_results(std::vector<BanWriteResult>& out) override;
    void drain() override;

  private:
    void work();

    BanReplica replica_;  // the thread's alone
    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    std::vector<BanBatch> queue_;
    std::vector<BanWriteResult> results_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;  // last: started once everything it uses exists
};
