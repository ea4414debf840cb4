// Inflating and decoding downloaded maps off the thread that drives the
// bots, so that one bot's join never delays what the others receive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "world/map.h"

class MapDecoder {
  public:
    struct Job {
        size_t bot = 0;
        uint64_t session = 0;  // which connection of that bot asked
        std::vector<uint8_t> compressed;
        uint16_t x = 0, y = 0, z = 0;
    };
    struct Result {
        size_t bot = 0;
        uint64_t session = 0;
        std::optional<Map> map;  // empty when it did not inflate or decode
        std::string error;
        std::chrono::steady_clock::duration took{};  // inflate and decode
    };

    explicit MapDecoder(unsigned threads);
    // Waits for the jobs being decoded; the queued ones are dropped.
    ~MapDecoder();
    MapDecoder(const MapDecoder&) = delete;
    MapDecoder& operator=(const MapDecoder&) = delete;

    void submit(Job job);
    // Frees a decoded map on a worker: returning a whole world's pages takes
    // long enough to show in what the driving thread measures.
    void discard(Map&& map);
    // The results finished since the last call.
    std::vector<Result> take_results();

  private:
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    std::vector<Map> trash_;
    std::vector<Result> results_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};
