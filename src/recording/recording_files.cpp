/*
 * Builds and recognises the names of recording files, and uses the recogniser to list a folder and
 * free space in it. The name maker and the checker must agree: a file whose name the checker
 * refuses is not listed, so it counts towards no total and is not removed. Pruning works from one
 * listing taken at its start and relies on that order to begin with the oldest.
 */
#include "recording/recording_files.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

constexpr size_t MAP_PART_MAX = 40;

// The cast matters: std::isalnum is undefined for a negative char, which a byte above 127 can be.
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }

bool all_digits(const std::string& s, size_t from, size_t count) {
    if (from + count > s.size()) return false;
    for (size_t i = from; i < from + count; ++i)
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

}  // namespace

std::string recording_file_name(int64_t start_unix_s, const std::string& map_name, unsigned same_second) {
    const time_t t = time_t(start_unix_s);
    tm utc{};
    gmtime_r(&t, &utc);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                  utc.tm_hour, utc.tm_min, utc.tm_sec);
    std::string map;
    for (char c : map_name) {
        if (map.size() == MAP_PART_MAX) break;
        map.push_back(is_name_char(c) ? c : '_');
    }
    if (map.empty()) map = "map";
    std::string name = stamp;
    // The number, when there is one, follows a '.', which no map part holds
    // and which sorts after the '-' of the first file of that second.
    if (same_second > 1) name += "." + std::to_string(same_second);
    return name + "-" + map + RECORDING_SUFFIX;
}

bool is_recording_file_name(const std::string& name) {
    const std::string suffix = RECORDING_SUFFIX;
    // The stamp takes 15 characters and the dash after it one, so with the 7 of the suffix a name
    // needs at least 24; this also keeps the fixed indexes below in range.
    if (name.size() <= 16 + suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    if (!all_digits(name, 0, 8) || name[8] != '-' || !all_digits(name, 9, 6)) return false;
    size_t at = 15;
    if (name[at] == '.') {
        size_t digits = 0;
        while (at + 1 + digits < name.size() && std::isdigit(static_cast<unsigned char>(name[at + 1 + digits])))
            ++digits;
        if (digits == 0 || digits > 9) return false;
        // For 20270102-093000.12-arena.tskrec, the two digits move at from 15 to 18, the dash
        // before the map.
        at += 1 + digits;
    }
    if (name[at] != '-') return false;
    const size_t map_begin = at + 1, map_end = name.size() - suffix.size();
    if (map_end <= map_begin || map_end - map_begin > MAP_PART_MAX) return false;
    for (size_t i = map_begin; i < map_end; ++i)
        if (!is_name_char(name[i])) return false;
    return true;
}

std::vector<RecordingFile> list_recordings(const std::string& folder) {
    std::vector<RecordingFile> out;
    std::error_code ec;
    // A folder that is missing or unreadable sets ec, so the loop is skipped and the list stays
    // empty.
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code file_ec;
        if (!is_recording_file_name(name) || !it->is_regular_file(file_ec)) continue;
        const uint64_t size = it->file_size(file_ec);
        if (file_ec) continue;
        out.push_back({name, size});
    }
    // The start time leads the name, so the names sort oldest first.
    std::sort(out.begin(), out.end(), [](const RecordingFile& a, const RecordingFile& b) { return a.name < b.name; });
    return out;
}

PruneResult prune_recordings(const std::string& folder, uint64_t cap_bytes, const std::string& keep) {
    PruneResult result;
    std::vector<RecordingFile> files = list_recordings(folder);
    for (const RecordingFile& f : files) result.total += f.size;
    for (const RecordingFile& f : files) {
        // With files of 40, 30 and 50 bytes and a cap of 80, removing the oldest brings 120 down
        // to 80 and the loop stops.
        if (result.total <= cap_bytes) break;
        // The kept file still counts in the total, which can therefore end above the cap.
        if (f.name == keep) continue;
        std::error_code ec;
        if (fs::remove(fs::path(folder) / f.name, ec)) {
            result.total -= f.size;
            result.removed.push_back(f.name);
        } else if (ec) {
            result.failed.push_back(f.name);
        }
    }
    return result;
}
