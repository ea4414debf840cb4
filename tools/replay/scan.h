// One pass over a recording: the header, the world at the start and what the
// packets tell, as far as the file holds whole records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "match_state.h"
#include "recording_source.h"

// What a scan keeps of a long match; beyond these it only counts.
constexpr size_t SCAN_MAX_EVENTS = 100'000;
constexpr size_t SCAN_MAX_CHANGES = 1'000'000;

struct RecordingScan {
    RecordingInfo info;
    bool have_map = false;
    bool map_malformed = false;
    Map start_map;  // the Map record's world (only when asked for)
    uint16_t size_x = 0, size_y = 0, size_z = 0;

    std::vector<MatchEvent> events;
    std::vector<BlockChange> changes;
    uint64_t events_dropped = 0, changes_dropped = 0;

    uint64_t records = 0, packets = 0, keyframes = 0;
    uint64_t unknown_kinds = 0;    // records of a kind this reader does not know
    uint64_t unknown_packets = 0;  // packets of an id nothing here reads
    uint64_t bad_keyframes = 0;
    uint32_t last_ms = 0;  // time of the last whole record
    bool ended = false;    // an End record came
    std::string end_reason;
    bool cut_short = false, damaged = false;

    std::array<uint8_t, 2> final_score{};
    bool score_known = false;
    std::array<std::string, 2> team_names;
};

// False, with the reason, when the file cannot be read from its start.
bool scan_recording(const std::string& path, RecordingScan& scan, std::string& error, bool keep_map = false);
