/*
 * Passes log lines from their callers to one writer through lines_, under a mutex that is released
 * while bytes are written. push() appends and wakes run_writer(), which loops over take(),
 * write_out() and taken_done(); the last wakes drain(). bytes_ is the size of the text in lines_
 * alone, so text already taken no longer counts against the capacity.
 */
#include "log/log_queue.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "log/log_line.h"

namespace {

// How long one wait for room lasts before the stop deadline is looked at again.
constexpr int POLL_SLICE_MS = 100;

}  // namespace

LogQueue& log_queue() {
    static LogQueue* queue = new LogQueue();
    return *queue;
}

// Call this while no writer runs: dead_ is otherwise used by the writer without the lock, and a
// stopping_ left set would end its first take() on an empty queue.
void LogQueue::set_active(bool active) {
    std::lock_guard<std::mutex> guard(mutex_);
    active_ = active;
    if (active) {
        stopping_ = false;
        dead_.clear();
    }
}

bool LogQueue::active() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return active_;
}

// Needs mutex_ held. The notice takes room like a line, so one that does not fit leaves dropped_
// standing for a later push() or take().
void LogQueue::add_drop_notice_locked() {
    if (dropped_ == 0) return;
    char text[128];
    std::snprintf(text, sizeof text, LOG_WARNING "Log output did not keep up; %" PRIu64 " lines were dropped%s",
                  dropped_, LOG_END);
    std::string line = form_line(log_form_of(STDOUT_FILENO), LineSource::Print, text, time(nullptr));
    if (bytes_ + line.size() > capacity_) return;  // still full: keep counting
    bytes_ += line.size();
    lines_.push_back(Line{STDOUT_FILENO, std::move(line)});
    dropped_ = 0;
}

bool LogQueue::push(int fd, std::string& text) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!active_) return false;
        add_drop_notice_locked();
        // While a notice is owed, even a line that would fit is dropped, so none gets ahead of it.
        // The answer is still true, or the caller would write the line itself.
        if (dropped_ != 0 || bytes_ + text.size() > capacity_) {
            ++dropped_;
            ++dropped_total_;
            return true;
        }
        bytes_ += text.size();
        lines_.push_back(Line{fd, std::move(text)});
    }
    wake_.notify_one();
    return true;
}

bool LogQueue::take(int& fd, std::string& bytes) {
    std::unique_lock<std::mutex> guard(mutex_);
    wake_.wait(guard, [&] { return !lines_.empty() || stopping_; });
    if (lines_.empty()) {
        // Decided under the lock, so a line pushed from now on is written by its caller.
        active_ = false;
        drained_.notify_all();
        return false;
    }
    fd = lines_.front().fd;
    bytes.clear();
    // The first line is taken whatever its size, or a longer one would stay at the front for good.
    // Lines of 3000, 1000 and 200 bytes give a batch of 4000, as 4200 is over 4096.
    while (!lines_.empty() && lines_.front().fd == fd &&
           (bytes.empty() || bytes.size() + lines_.front().text.size() <= LOG_WRITE_CHUNK)) {
        bytes += lines_.front().text;
        bytes_ -= lines_.front().text.size();
        lines_.pop_front();
    }
    // Set under the lock that took the lines off, so drain() cannot mistake taken bytes for
    // written ones.
    in_flight_ = true;
    // Room was made: the count of what was dropped goes in now, in its place.
    add_drop_notice_locked();
    return true;
}

void LogQueue::taken_done() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        in_flight_ = false;
    }
    drained_.notify_all();
}

bool LogQueue::write_out(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        pollfd p{fd, POLLOUT, 0};
        int ready = poll(&p, 1, POLL_SLICE_MS);
        if (ready < 0 && errno != EINTR) return false;
        // An interrupted poll lands here too. The deadline is tested only when there is no room,
        // so a reader that still takes bytes is served past it.
        if (ready <= 0) {
            std::lock_guard<std::mutex> guard(mutex_);
            // Stopping, and the reader has taken nothing for the whole grace time:
            // the rest for this output is given up.
            if (stopping_ && std::chrono::steady_clock::now() >= give_up_at_) return false;
            continue;
        }
        // No reader left (or no descriptor): nothing will ever be read again.
        if (p.revents & (POLLERR | POLLNVAL)) return false;
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        done += size_t(n);
    }
    return true;
}

void LogQueue::run_writer() {
    int fd = 1;
    std::string bytes;
    while (take(fd, bytes)) {
        bool dead = std::find(dead_.begin(), dead_.end(), fd) != dead_.end();
        if (!dead && !write_out(fd, bytes)) dead_.push_back(fd);
        taken_done();
    }
}

void LogQueue::stop(std::chrono::milliseconds grace) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
        // Set together with stopping_, so write_out() never tests a stop against an old deadline.
        give_up_at_ = std::chrono::steady_clock::now() + grace;
    }
    wake_.notify_all();
}

void LogQueue::drain(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(mutex_);
    drained_.wait_for(guard, timeout, [&] { return !active_ || (lines_.empty() && !in_flight_); });
}

uint64_t LogQueue::dropped() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return dropped_;
}

uint64_t LogQueue::dropped_total() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return dropped_total_;
}

size_t LogQueue::queued_bytes() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return bytes_;
}
