// The match recorder's own thread: compresses and writes the batches the
// loop posts, in order, and leaves its reports for the loop to collect. It
// shares nothing with the loop but its queue and its reports; it never takes
// the server lock and never touches the Server.
#pragma once

#include <atomic>
#include <vector>

#include "recording/recording_writer.h"
#include "run/batch_thread.h"

constexpr const char* RECORDING_THREAD_NAME = "tessark-record";

class RecordingWriterThread final : public RecordingWriter {
  public:
    explicit RecordingWriterThread(RecordingWriteFunction write_function = nullptr);
    // Writes what is still queued, then joins the thread: a stop in order
    // ends the file in order.
    ~RecordingWriterThread() override = default;
    RecordingWriterThread(const RecordingWriterThread&) = delete;
    RecordingWriterThread& operator=(const RecordingWriterThread&) = delete;

    void post(RecordingBatch batch) override;
    void take_reports(std::vector<RecordingReport>& out) override { thread_.take(out); }
    void drain() override { thread_.drain(); }
    size_t queued_bytes() const override { return queued_bytes_.load(std::memory_order_relaxed); }

  private:
    RecordingFileWriter file_;  // the thread's alone
    std::atomic<size_t> queued_bytes_{0};
    BatchThread<RecordingBatch, RecordingReport> thread_;  // last: started once everything it uses exists
};
