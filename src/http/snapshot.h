// What the HTTP endpoint shows: a record the loop fills once a second and
// publishes whole. Nothing in a published snapshot changes again, so the
// endpoint's thread reads it without the server lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/counters.h"

struct SnapshotPlayer {
    uint8_t id = 0;
    std::string name;  // as the client gave it: hostile text
    uint32_t team = 255;
    uint32_t kills = 0, deaths = 0;
    uint32_t ping_ms = 0;
    uint64_t connected_s = 0;
};

// The map from above as a PNG, and which state of the map it shows.
struct MapPicture {
    std::vector<uint8_t> png;
    uint64_t generation = 0, version = 0;
};

struct Snapshot {
    uint64_t sequence = 0;  // counts publications, from 1
    std::string server_name, map_name, mode;
    std::array<std::string, 2> team_names;
    std::array<uint32_t, 2> scores{};
    uint32_t score_limit = 0;
    uint64_t match_s = 0;   // since the map started
    uint64_t uptime_s = 0;  // since the server started
    uint32_t players_max = 0;
    // In the game or joining, by id.
    std::vector<SnapshotPlayer> players;
    // The loop over the last few seconds.
    uint32_t loop_seconds = 0;
    uint64_t loop_passes = 0, loop_median_ns = 0, loop_p99_ns = 0, loop_longest_ns = 0;
    double sent_per_s = 0.0;
    ServerCounters counters;
    WireTotals wire;
    uint64_t bans = 0;
    uint64_t log_lines_dropped = 0;
    std::shared_ptr<const MapPicture> picture;  // null until one is drawn
};

// The snapshot in force, swapped whole under a small mutex: a reader copies
// the pointer and keeps the record alive while it uses it.
class SnapshotBox {
  public:
    void publish(std::shared_ptr<const Snapshot> snapshot) {
        std::lock_guard<std::mutex> guard(mutex_);
        current_ = std::move(snapshot);
    }
    std::shared_ptr<const Snapshot> current() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return current_;
    }

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<const Snapshot> current_;
};

class MapPictureJob;
struct PictureBands;

// The loop's side of the endpoint, kept on the Server: the box it publishes
// to (null while the endpoint is off) and what it needs to fill the next one.
struct StatusPublisher {
    std::shared_ptr<SnapshotBox> box;
    uint64_t next_ns = 0;  // when the next snapshot is due
    uint64_t sequence = 0;
    // The map store the match is played on, and when it was first seen.
    uint64_t match_generation = 0, match_started_ns = 0;
    // The picture drawing now, and the last one drawn; drawings start at
    // most once an interval.
    std::shared_ptr<MapPictureJob> picture_job;
    std::shared_ptr<PictureBands> picture_bands;  // what the drawings keep between them
    uint64_t picture_started_ns = 0;
    std::shared_ptr<const MapPicture> picture;
    WireTotals wire;
};
