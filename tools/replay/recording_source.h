// A recording's parts as the replay reads them: the header's JSON, the
// world of the Map record and the packets of a keyframe. Every byte comes
// from a file that may be damaged or made to harm: each reader is bounded and
// says when a part does not hold together.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "recording/format.h"
#include "world/map.h"

// The largest world the replay allocates: 64 Mi cells (256 MiB).
constexpr uint64_t REPLAY_MAX_CELLS = uint64_t(1) << 26;
// Packets in one keyframe, at most.
constexpr size_t REPLAY_MAX_KEYFRAME_PACKETS = 4096;

struct HeaderPlayer {
    int id = -1;
    std::string name;
    int team = -1;
};

// What the header's JSON says; fields it lacks (or holds as another type) stay empty.
struct RecordingInfo {
    uint16_t major = 0, minor = 0;
    std::string server, map, mode, start;
    std::string team_names[2];
    int players_max = 0;
    std::vector<HeaderPlayer> players;
};

RecordingInfo read_header(const RecordingHeader& header);
// Why a file could not be opened, in words.
const char* open_error_text(RecordingOpenError error);

// The world of a Map record; nullopt when its size is zero or larger than
// REPLAY_MAX_CELLS, or memory runs out. A stream that does not decode fully
// still gives a world (decoded as far as it goes); malformed tells.
std::optional<Map> decode_map_record(std::span<const uint8_t> payload, bool* malformed = nullptr);
// The packets of a Keyframe record; false when a length runs past the end
// (the packets before it are kept) or there are too many.
bool split_keyframe(std::span<const uint8_t> payload, std::vector<std::vector<uint8_t>>& packets);
