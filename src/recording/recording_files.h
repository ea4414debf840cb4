// The files of the recording folder that the recorder named, and the space
// they take: a start time and a map in the name, so that the oldest sorts
// first and no other file is ever taken for one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr const char* RECORDING_SUFFIX = ".tskrec";

// "20270102-093000-<map>.tskrec" for a match that started then (UTC), the
// map name reduced to letters, digits, '-' and '_' (at most 40 of them); a
// second recording in the same second gets ".2", ".3"... before the map.
std::string recording_file_name(int64_t start_unix_s, const std::string& map_name, unsigned same_second = 1);
// Whether a file name is one that recording_file_name makes.
bool is_recording_file_name(const std::string& name);

struct RecordingFile {
    std::string name;
    uint64_t size = 0;
};

// The recorder's files in the folder, oldest first; other files are left out.
std::vector<RecordingFile> list_recordings(const std::string& folder);

// Removes the oldest of the recorder's files, never `keep`, until they take
// at most cap_bytes together. Returns the bytes they take afterwards; names
// what it removed, and what it could not, for the log.
struct PruneResult {
    uint64_t total = 0;
    std::vector<std::string> removed;
    std::vector<std::string> failed;
};
PruneResult prune_recordings(const std::string& folder, uint64_t cap_bytes, const std::string& keep);
