/*
 * Runs a pool of workers that inflate and decode maps and free unwanted ones. Jobs and discarded
 * maps go in under one mutex, a worker does the slow part without it, and results wait until the
 * owner collects them. With several workers, results come in order of completion, so each carries
 * its job's bot and session.
 */
#include "decoder.h"

#include "client/map_transfer.h"

MapDecoder::MapDecoder(unsigned threads) {
    // With no worker, submitted jobs would never finish.
    if (threads == 0) threads = 1;
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

MapDecoder::~MapDecoder() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // Set under the mutex, so a worker about to sleep cannot miss the wake-up.
        stopping_ = true;
        jobs_.clear();
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
}

void MapDecoder::submit(Job job) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void MapDecoder::discard(Map&& map) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        trash_.push_back(std::move(map));
    }
    wake_.notify_one();
}

std::vector<MapDecoder::Result> MapDecoder::take_results() {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<Result> out;
    out.swap(results_);
    return out;
}

void MapDecoder::work() {
    for (;;) {
        Job job;
        std::vector<Map> trash;
        {
            std::unique_lock<std::mutex> hold(mutex_);
            wake_.wait(hold, [this] { return stopping_ || !jobs_.empty() || !trash_.empty(); });
            if (stopping_) return;
            // Only the swap needs the lock; the maps are freed after it is released.
            trash.swap(trash_);
            if (jobs_.empty()) continue;  // the maps go as trash leaves this scope
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        trash.clear();
        Result r;
        r.bot = job.bot;
        r.session = job.session;
        // Started after the job is taken, so queueing time is excluded.
        const auto start = std::chrono::steady_clock::now();
        std::vector<uint8_t> vxl;
        if (inflate_map(job.compressed, vxl, r.error)) {
            r.map = decode_map(vxl, job.x, job.y, job.z);
            if (!r.map)
                r.error = "the map does not decode as " + std::to_string(job.x) + "x" + std::to_string(job.y) + "x" +
                          std::to_string(job.z) + " (see --map-size)";
        }
        r.took = std::chrono::steady_clock::now() - start;
        std::lock_guard<std::mutex> hold(mutex_);
        results_.push_back(std::move(r));
    }
}
