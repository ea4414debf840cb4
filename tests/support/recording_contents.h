// A match recording read back whole by the format's reader, for tests to
// look through: the header, every record, and how the file ended.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "recording/format.h"

struct RecordingContents {
    RecordingOpenError error = RecordingOpenError::None;
    nlohmann::json header;  // discarded when the header is not JSON
    size_t header_size = 0;
    std::vector<Record> records;
    bool cut_short = false, damaged = false;

    // The records of a kind; with a packet id, only those whose payload starts with it.
    std::vector<const Record*> of_kind(RecordKind kind, uint8_t packet_id = 0) const {
        std::vector<const Record*> out;
        for (const Record& r : records)
            if (r.kind == uint8_t(kind) && (packet_id == 0 || (!r.payload.empty() && r.payload[0] == packet_id)))
                out.push_back(&r);
        return out;
    }
    // The packet records of one packet id (0 included).
    std::vector<const Record*> packets(uint8_t id) const {
        std::vector<const Record*> out;
        for (const Record& r : records)
            if (r.kind == uint8_t(RecordKind::Packet) && !r.payload.empty() && r.payload[0] == id) out.push_back(&r);
        return out;
    }
};

inline RecordingContents read_recording(const std::string& path) {
    RecordingContents out;
    RecordingReader reader;
    out.error = reader.open(path);
    if (out.error != RecordingOpenError::None) return out;
    out.header = nlohmann::json::parse(reader.header().json, nullptr, false);
    out.header_size = 16 + reader.header().json.size();
    for (int i = 0; i < 1'000'000; ++i) {
        auto r = reader.next();
        if (!r) break;
        out.records.push_back(std::move(*r));
    }
    out.cut_short = reader.cut_short();
    out.damaged = reader.damaged();
    return out;
}

// The packets of a keyframe, each as its bytes. `read_up_to`, when given,
// gets how far the framing was read, so that a test can check the keyframe
// is whole packets.
inline std::vector<std::vector<uint8_t>> keyframe_packets(const Record& r, size_t* read_up_to = nullptr) {
    std::vector<std::vector<uint8_t>> out;
    size_t at = 0;
    while (at + 4 <= r.payload.size()) {
        uint32_t size;
        std::memcpy(&size, r.payload.data() + at, 4);
        at += 4;
        if (size > r.payload.size() - at) break;
        out.emplace_back(r.payload.begin() + ptrdiff_t(at), r.payload.begin() + ptrdiff_t(at + size));
        at += size;
    }
    if (read_up_to) *read_up_to = at;
    return out;
}
