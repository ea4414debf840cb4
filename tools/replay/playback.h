// Playing a recording back to a viewer: where a playback starts (the world
// at a keyframe, compressed for the map transfer, and the keyframe's
// packets), and the records after it, in order, each viewer on a reader of
// its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/map_cache.h"
#include "recording/format.h"
#include "recording_source.h"

struct StartPoint {
    RecordingInfo info;
    uint32_t time_ms = 0;       // the keyframe's time; 0 without one
    uint64_t records_read = 0;  // records up to and including the keyframe
    uint32_t end_ms = 0;        // the last whole record's time
    uint16_t size_x = 0, size_y = 0, size_z = 0;
    int top_z_centre = 0;  // the ground at the middle of the world
    std::shared_ptr<const CompressedMap> chunks;
    std::vector<std::vector<uint8_t>> keyframe;  // its packets, as recorded
    uint8_t viewer_id = 0;                       // an id no packet of the recording names
    std::optional<uint8_t> recorder_id;          // the id the recorded game state gave
};

// The last keyframe at or before from_ms (the first one when none is; the
// start of the recording when there is no keyframe), with the Map record's
// world and every block change before it applied. False, with the reason,
// when the file cannot be read or holds no world.
bool find_start(const std::string& path, uint32_t from_ms, StartPoint& start, std::string& error);

// A recorded packet made fit for this viewer: the game state and the
// server's messages to the recording spectator name the viewer instead.
std::vector<uint8_t> for_viewer(std::vector<uint8_t> bytes, const StartPoint& start);

// Where a playback that began at the start's keyframe stands in the
// recording after elapsed_ms of the viewer's time, at the given speed: the
// records stamped up to it are due.
double playback_position_ms(const StartPoint& start, double elapsed_ms, double speed);

// The records after the start, one viewer's.
class RecordStream {
  public:
    // False when the file no longer opens as it did.
    bool open(const std::string& path, const StartPoint& start);
    // Reads past the records up to the start, at most budget of them at a
    // time, so that a start late in a long match holds up no other viewer.
    // True once the stream stands at the start.
    bool catch_up(size_t budget);
    // The next record, looked at without taking it; null at the end (or
    // before catch_up is done).
    const Record* peek();
    void pop() { next_.reset(); }

  private:
    RecordingReader reader_;
    std::optional<Record> next_;
    uint64_t to_skip_ = 0;
    bool done_ = false;
};
