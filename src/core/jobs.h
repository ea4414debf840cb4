// Work handed off the loop. A job reads only what it was given (snapshots
// that nothing changes any more, buffers it owns) and writes only its own
// result; whoever posted it reads the result once done() is true, and never
// touches the job's inputs meanwhile. A job never sees the Server.
#pragma once

#include <atomic>
#include <memory>

class Job {
  public:
    virtual ~Job() = default;
    // Does the work; reports failures in the job's own result rather than throwing.
    virtual void run() = 0;
    bool done() const { return done_.load(std::memory_order_acquire); }
    // Called by the runner once run() has returned; publishes what run() wrote.
    void finish() { done_.store(true, std::memory_order_release); }

  private:
    std::atomic<bool> done_{false};
};

class JobRunner {
  public:
    virtual ~JobRunner() = default;
    // Runs the job, now or later; jobs run one at a time, in the order posted.
    virtual void post(std::shared_ptr<Job> job) = 0;
    // False when post() runs the job before it returns: work done ahead of
    // need (such as the next map) is then not worth starting.
    virtual bool in_background() const = 0;
};

// Runs each job at once in the caller's thread: tests and tools.
class InlineJobRunner final : public JobRunner {
  public:
    void post(std::shared_ptr<Job> job) override {
        job->run();
        job->finish();
    }
    bool in_background() const override { return false; }
};
