#include "recording/recording_writer_thread.h"

#include <utility>

RecordingWriterThread::RecordingWriterThread(RecordingWriteFunction write_function)
    : file_(write_function), thread_([this] { work(); }) {}

RecordingWriterThread::~RecordingWriterThread() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void RecordingWriterThread::post(RecordingBatch batch) {
    queued_bytes_.fetch_add(batch.bytes(), std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        queue_.push_back(std::move(batch));
    }
    wake_.notify_one();
}

void RecordingWriterThread::take_reports(std::vector<RecordingReport>& out) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (RecordingReport& r : reports_) out.push_back(std::move(r));
    reports_.clear();
}

void RecordingWriterThread::drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void RecordingWriterThread::work() {
    std::vector<RecordingBatch> batches;
    std::vector<RecordingReport> done;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            for (RecordingReport& r : done) reports_.push_back(std::move(r));
            done.clear();
            busy_ = false;
            if (queue_.empty()) idle_.notify_all();
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // What is queued at a stop is still written.
            if (queue_.empty()) return;
            batches.swap(queue_);
            busy_ = true;
        }
        for (RecordingBatch& batch : batches) {
            file_.run(batch, done);
            queued_bytes_.fetch_sub(batch.bytes(), std::memory_order_relaxed);
        }
        batches.clear();
    }
}
