/*
 * Turns the raw parts of a recording into structures the rest of the tool can use. The readers
 * share no state and do not call each other, so their order is up to the caller. Header JSON that
 * is broken or incomplete falls back to defaults, while a binary payload is measured before it is
 * read and reports failure through its return value.
 */
#include "recording_source.h"

#include <new>

#include <nlohmann/json.hpp>

namespace {

std::string text_of(const nlohmann::json& doc, const char* key) {
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A value outside 0 to 1,000,000 counts as missing, so the cast cannot overflow: 32 gives 32,
// while -5 or 2.0 gives otherwise.
int int_of(const nlohmann::json& doc, const char* key, int otherwise) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_number_integer()) return otherwise;
    const int64_t v = it->get<int64_t>();
    return v >= 0 && v <= 1'000'000 ? int(v) : otherwise;
}

// Little-endian, so 00 02 reads as 512. The caller must have checked that at + 1 lies inside the
// span.
uint16_t u16_at(std::span<const uint8_t> bytes, size_t at) { return uint16_t(bytes[at] | (bytes[at + 1] << 8)); }

}  // namespace

RecordingInfo read_header(const RecordingHeader& header) {
    RecordingInfo info;
    info.major = header.major;
    info.minor = header.minor;
    // With exceptions off, broken JSON gives a discarded value, which is no object; the version
    // set above is still returned.
    const nlohmann::json doc = nlohmann::json::parse(header.json, nullptr, false);
    if (!doc.is_object()) return info;
    info.server = text_of(doc, "server");
    info.map = text_of(doc, "map");
    info.mode = text_of(doc, "mode");
    info.start = text_of(doc, "start");
    info.players_max = int_of(doc, "players_max", 0);
    auto teams = doc.find("teams");
    if (teams != doc.end() && teams->is_array())
        for (size_t t = 0; t < 2 && t < teams->size(); ++t)
            if ((*teams)[t].is_object()) info.team_names[t] = text_of((*teams)[t], "name");
    auto players = doc.find("players");
    if (players != doc.end() && players->is_array())
        for (const auto& p : *players) {
            if (!p.is_object()) continue;
            info.players.push_back({int_of(p, "id", -1), text_of(p, "name"), int_of(p, "team", -1)});
        }
    return info;
}

const char* open_error_text(RecordingOpenError error) {
    switch (error) {
        case RecordingOpenError::None:
            return "no error";
        case RecordingOpenError::Unopenable:
            return "the file cannot be opened";
        case RecordingOpenError::NotARecording:
            return "the file is not a match recording";
        case RecordingOpenError::NewerMajor:
            return "the recording was written by a newer version";
        case RecordingOpenError::BadHeader:
            return "the recording's header is damaged";
    }
    return "unknown error";
}

std::optional<Map> decode_map_record(std::span<const uint8_t> payload, bool* malformed) {
    if (payload.size() < 6) return std::nullopt;
    Map map;
    map.size_x = u16_at(payload, 0);
    map.size_y = u16_at(payload, 2);
    map.size_z = u16_at(payload, 4);
    // Widened first, so three 16-bit sizes cannot overflow: 512 x 512 x 64 makes 16,777,216 cells.
    const uint64_t cells = uint64_t(map.size_x) * map.size_y * map.size_z;
    if (cells == 0 || cells > REPLAY_MAX_CELLS) return std::nullopt;
    try {
        map_allocate(map, BLOCK_DEFAULT_SOLID);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    const std::span<const uint8_t> vxl = payload.subspan(6);
    const bool whole = map_decode_vxl(map, vxl.data(), vxl.size());
    if (malformed) *malformed = !whole;
    map_clear_journal(map);
    return map;
}

// Each packet is a four-byte little-endian length, then its bytes. From 02 00 00 00 AA BB 01 00
// comes the packet AA BB; the two bytes left cannot hold a length, so the result is false.
bool split_keyframe(std::span<const uint8_t> payload, std::vector<std::vector<uint8_t>>& packets) {
    size_t at = 0;
    while (at < payload.size()) {
        if (packets.size() >= REPLAY_MAX_KEYFRAME_PACKETS || payload.size() - at < 4) return false;
        const uint32_t length = uint32_t(payload[at]) | (uint32_t(payload[at + 1]) << 8) |
                                (uint32_t(payload[at + 2]) << 16) | (uint32_t(payload[at + 3]) << 24);
        at += 4;
        // Compared with what is left, because at + length could wrap where size_t has 32 bits.
        if (length > payload.size() - at) return false;
        packets.emplace_back(payload.begin() + at, payload.begin() + at + length);
        at += length;
    }
    return true;
}
