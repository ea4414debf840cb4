// The lines on their way to standard output and standard error. The game
// only ever appends to the queue; a writer thread, started by the roof,
// takes lines off and writes them as soon as the reader takes them. A reader
// that stops reading therefore never stops the game: the queue is bounded,
// and lines that find it full are dropped and counted, with one line in
// their place saying how many.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

// Room for some ten thousand ordinary lines: minutes of normal logging while
// a terminal is paused, and a bound on the memory a stuck reader can cost.
constexpr size_t LOG_QUEUE_BYTES = 1 << 20;
// One write at most; a pipe that reports room takes this much without blocking.
constexpr size_t LOG_WRITE_CHUNK = 4096;

class LogQueue {
  public:
    struct Line {
        int fd = 1;
        std::string text;
    };

    explicit LogQueue(size_t capacity_bytes = LOG_QUEUE_BYTES) : capacity_(capacity_bytes) {}

    // From now on push() queues (writer started) or not (synchronous writes).
    void set_active(bool active);
    bool active() const;

    // Queues a whole line for the descriptor (taking the text). False when
    // no writer runs: text is left for the caller to write itself. A full
    // queue drops the line and counts it.
    bool push(int fd, std::string& text);

    // The writer's side: the next lines for one descriptor, up to
    // LOG_WRITE_CHUNK bytes (or one longer line), in order. Waits for lines;
    // returns false once stop() was called and nothing is left.
    bool take(int& fd, std::string& bytes);
    // Tells waiting drains that the bytes last taken are written (or lost).
    void taken_done();
    // The writer body: take, write, repeat until stopped. Writes wait for the
    // reader to make room, but give up on an output that stays full past the
    // stop deadline, and drop everything for an output that has gone away.
    void run_writer();

    // Asks the writer to finish: the lines still queued are written, waiting
    // at most `grace` for a full output to take them.
    void stop(std::chrono::milliseconds grace);
    // Waits until the queue is empty and written, or the timeout passes.
    void drain(std::chrono::milliseconds timeout);

    // Lines dropped since the last notice (for tests).
    uint64_t dropped() const;
    // Lines dropped since start.
    uint64_t dropped_total() const;
    size_t queued_bytes() const;

  private:
    void add_drop_notice_locked();
    bool write_out(int fd, const std::string& bytes);

    const size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;     // lines arrived, or stop
    std::condition_variable drained_;  // queue empty and nothing in flight
    std::deque<Line> lines_;
    size_t bytes_ = 0;
    uint64_t dropped_ = 0, dropped_total_ = 0;
    bool active_ = false;
    bool stopping_ = false;
    bool in_flight_ = false;
    std::chrono::steady_clock::time_point give_up_at_{};
    // Descriptors whose reader has gone; their lines are discarded.
    std::vector<int> dead_;
};

// The one queue of the process (never destroyed: detached threads may log
// while the process ends).
LogQueue& log_queue();
