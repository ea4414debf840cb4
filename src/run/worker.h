// The worker thread: runs the jobs the loop hands off (map compressions, the
// next world), one at a time in the order posted. It shares nothing with the
// loop but the jobs themselves and its own queue; it never takes the server
// lock and never touches the Server.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "core/jobs.h"

class WorkerThread final : public JobRunner {
  public:
    WorkerThread();
    // Lets the job under way finish, drops those still queued and joins the thread.
    ~WorkerThread() override;
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    void post(std::shared_ptr<Job> job) override;
    bool in_background() const override { return true; }

  private:
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Job>> queue_;
    bool stopping_ = false;
    std::thread thread_;  // last: started once everything it uses exists
};
