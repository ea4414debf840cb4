#include "playback.h"

#include "match_state.h"
#include "protocol/codec.h"
#include "protocol/packets.h"

namespace {

struct KeyframeAt {
    uint64_t index = 0;  // 1 for the first record
    uint32_t time_ms = 0;
};

}  // namespace

bool find_start(const std::string& path, uint32_t from_ms, StartPoint& start, std::string& error) {
    // First pass: the keyframes, the end, and every id in use.
    std::optional<KeyframeAt> chosen;
    MatchState ids;
    {
        RecordingReader reader;
        const RecordingOpenError opened = reader.open(path);
        if (opened != RecordingOpenError::None) {
            error = open_error_text(opened);
            return false;
        }
        start.info = read_header(reader.header());
        uint64_t index = 0;
        while (std::optional<Record> r = reader.next()) {
            index++;
            start.end_ms = r->time_ms;
            if (r->kind == uint8_t(RecordKind::Packet)) {
                ids.feed(r->payload, r->time_ms);
            } else if (r->kind == uint8_t(RecordKind::Keyframe)) {
                std::vector<std::vector<uint8_t>> packets;
                split_keyframe(r->payload, packets);
                for (const auto& p : packets) ids.feed(p, r->time_ms);
                if (!chosen || r->time_ms <= from_ms) chosen = KeyframeAt{index, r->time_ms};
            } else if (r->kind == uint8_t(RecordKind::End)) {
                break;
            }
        }
    }
    start.viewer_id = uint8_t(REPLAY_PLAYER_IDS - 1);
    for (uint8_t id = 0; id < REPLAY_PLAYER_IDS; ++id) {
        bool in_header = false;
        for (const HeaderPlayer& p : start.info.players) in_header = in_header || p.id == id;
        if (!ids.ids_used()[id] && !in_header) {
            start.viewer_id = id;
            break;
        }
    }

    // Second pass: the world up to the keyframe, and its packets.
    RecordingReader reader;
    if (reader.open(path) != RecordingOpenError::None) {
        error = "the file changed while it was read";
        return false;
    }
    MatchState world;
    uint64_t index = 0;
    const uint64_t stop = chosen ? chosen->index : 0;
    while (std::optional<Record> r = reader.next()) {
        index++;
        if (r->kind == uint8_t(RecordKind::Map) && !world.has_map()) {
            std::optional<Map> map = decode_map_record(r->payload);
            if (map) world.set_map(std::move(*map));
        } else if (r->kind == uint8_t(RecordKind::Packet)) {
            world.feed(r->payload, r->time_ms);
        } else if (r->kind == uint8_t(RecordKind::Keyframe) && index == stop) {
            split_keyframe(r->payload, start.keyframe);
            for (const auto& p : start.keyframe) world.feed(p, r->time_ms);
            start.time_ms = r->time_ms;
        }
        // Without a keyframe the playback starts right after the world.
        if ((stop != 0 && index == stop) || (stop == 0 && world.has_map())) break;
    }
    if (!world.has_map()) {
        error = "the recording holds no world";
        return false;
    }
    start.records_read = index;
    start.recorder_id = world.recorder_id();
    Map map = world.take_map();
    start.size_x = map.size_x, start.size_y = map.size_y, start.size_z = map.size_z;
    start.top_z_centre = map_top_z(map, map.size_x / 2, map.size_y / 2);
    MapCache cache;
    start.chunks = map_chunks_for_join(cache, map);
    if (!start.chunks || !start.chunks->ok) {
        error = "the world could not be compressed";
        return false;
    }
    return true;
}

std::vector<uint8_t> for_viewer(std::vector<uint8_t> bytes, const StartPoint& start) {
    if (bytes.size() < 2) return bytes;
    if (bytes[0] == pkt::ID_STATE_DATA) {
        bytes[1] = start.viewer_id;
    } else if (bytes[0] == pkt::ID_CHAT_MESSAGE && bytes.size() >= 3 && bytes[2] == 2 && start.recorder_id &&
               bytes[1] == *start.recorder_id) {
        bytes[1] = start.viewer_id;
    }
    return bytes;
}

double playback_position_ms(const StartPoint& start, double elapsed_ms, double speed) {
    return double(start.time_ms) + elapsed_ms * speed;
}

bool RecordStream::open(const std::string& path, const StartPoint& start) {
    if (reader_.open(path) != RecordingOpenError::None) return false;
    to_skip_ = start.records_read;
    return true;
}

bool RecordStream::catch_up(size_t budget) {
    for (; to_skip_ != 0 && budget != 0; --to_skip_, --budget)
        if (!reader_.next()) {
            to_skip_ = 0;
            done_ = true;  // the file is shorter than it was
        }
    return to_skip_ == 0;
}

const Record* RecordStream::peek() {
    if (to_skip_ != 0) return nullptr;
    if (!next_ && !done_) {
        next_ = reader_.next();
        if (!next_ || next_->kind == uint8_t(RecordKind::End)) {
            next_.reset();
            done_ = true;
        }
    }
    return next_ ? &*next_ : nullptr;
}
