// A thread of its own for batches the loop posts: it runs them in order and
// leaves what they produce for the loop to collect. It shares nothing with the
// loop but its queue and its results; it never takes the server lock and
// never touches the Server. The ban writer and the match recorder use it.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

template <class Batch, class Result>
class BatchThread {
  public:
    // Runs every batch taken at once, in order, and appends what they produce.
    using Run = std::function<void(std::vector<Batch>&, std::vector<Result>&)>;
    // Called under the lock right after results were left, e.g. to wake the loop.
    using Left = std::function<void()>;

    // A null name leaves the thread unnamed.
    BatchThread(const char* name, Run run, Left left = nullptr)
        : name_(name), run_(std::move(run)), left_(std::move(left)), thread_([this] { work(); }) {}
    // Runs what is still queued, then joins the thread.
    ~BatchThread() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    BatchThread(const BatchThread&) = delete;
    BatchThread& operator=(const BatchThread&) = delete;

    void post(Batch batch) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            queue_.push_back(std::move(batch));
        }
        wake_.notify_one();
    }

    void take(std::vector<Result>& out) {
        std::lock_guard<std::mutex> guard(mutex_);
        for (Result& r : results_) out.push_back(std::move(r));
        results_.clear();
    }

    // Returns once everything posted so far has run.
    void drain() {
        std::unique_lock<std::mutex> lock(mutex_);
        idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
    }

  private:
    void work() {
        // Named, so that its share of the processor shows apart (top -H, /proc).
        if (name_ != nullptr) pthread_setname_np(pthread_self(), name_);
        std::vector<Batch> batches;
        std::vector<Result> done;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                for (Result& r : done) results_.push_back(std::move(r));
                if (!done.empty() && left_) left_();
                done.clear();
                busy_ = false;
                if (queue_.empty()) idle_.notify_all();
                wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
                // What is queued at a stop still runs.
                if (queue_.empty()) return;
                // Everything waiting is taken at once, so that it is written once.
                batches.swap(queue_);
                busy_ = true;
            }
            run_(batches, done);
            batches.clear();
        }
    }

    const char* name_;
    Run run_;
    Left left_;
    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    std::vector<Batch> queue_;
    std::vector<Result> results_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;  // last: started once everything it uses exists
};
