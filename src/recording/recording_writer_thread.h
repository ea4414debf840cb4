// The match recorder's own thread: compresses and writes the batches the
// loop posts, in order, and leaves its reports for the loop to collect. It
// shares nothing with the loop but its queue and its reports; it never takes
// the server lock and never touches the Server.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "recording/recording_writer.h"

class RecordingWriterThread final : public RecordingWriter {
  public:
    explicit RecordingWriterThread(RecordingWriteFunction write_function = nullptr);
    // Writes what is still queued, then joins the thread: a stop in order
    // ends the file in order.
    ~RecordingWriterThread() override;
    RecordingWriterThread(const RecordingWriterThread&) = delete;
    RecordingWriterThread& operator=(const RecordingWriterThread&) = delete;

    void post(RecordingBatch batch) override;
    void take_reports(std::vector<RecordingReport>& out) override;
    void drain() override;
    size_t queued_bytes() const override { return queued_bytes_.load(std::memory_order_relaxed); }

  private:
    void work();

    RecordingFileWriter file_;  // the thread's alone
    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    std::vector<RecordingBatch> queue_;
    std::vector<RecordingReport> reports_;
    std::atomic<size_t> queued_bytes_{0};
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;  // last: started once everything it uses exists
};
