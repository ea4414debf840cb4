#include "bans/ban_writer_thread.h"

#include <utility>

#include "core/loop_wake.h"

BanWriterThread::BanWriterThread(BanWriteFunction write_function)
    : replica_(write_function), thread_([this] { work(); }) {}

BanWriterThread::~BanWriterThread() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void BanWriterThread::post(BanBatch batch) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        queue_.push_back(std::move(batch));
    }
    wake_.notify_one();
}

void BanWriterThread::take_results(std::vector<BanWriteResult>& out) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (BanWriteResult& r : results_) out.push_back(std::move(r));
    results_.clear();
}

void BanWriterThread::drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void BanWriterThread::work() {
    std::vector<BanBatch> batches;
    std::vector<BanWriteResult> done;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            for (BanWriteResult& r : done) results_.push_back(std::move(r));
            // The loop answers them in its next pass; it may be asleep.
            if (!done.empty()) loop_wake();
            done.clear();
            busy_ = false;
            if (queue_.empty()) idle_.notify_all();
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // What is queued at a stop is still written.
            if (queue_.empty()) return;
            // Everything waiting is taken at once, so that it is written once.
            batches.swap(queue_);
            busy_ = true;
        }
        replica_.run(batches, done);
        batches.clear();
    }
}
