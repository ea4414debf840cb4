#include "run/worker.h"

#include <utility>

#include "core/loop_wake.h"

WorkerThread::WorkerThread() : thread_([this] { work(); }) {}

WorkerThread::~WorkerThread() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    wake_.notify_one();
    thread_.join();
}

void WorkerThread::post(std::shared_ptr<Job> job) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (stopping_) return;
        queue_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void WorkerThread::work() {
    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        // A job keeps its failures in its result; one that throws anyway
        // (it should not) is finished without one rather than ending the process.
        try {
            job->run();
        } catch (...) {
        }
        job->finish();
        // The loop looks for finished jobs in its passes; it may be asleep.
        loop_wake();
    }
}
