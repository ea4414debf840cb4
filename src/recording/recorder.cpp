/*
 * Turns a running match into batches of records for a RecordingWriter. Once installed, it hears
 * game events, which begin, step and end a recording, and receives broadcast packets as the
 * server's packet sink. Records gather in batch_ until post() hands them over under the current
 * id; an id of 0 means nothing is being recorded, and most entry points then return early. The
 * writer answers through reports, which collect() reads and which can stop the recording.
 */
#include "recording/recorder.h"

#include <ctime>
#include <new>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/server.h"
#include "log/log.h"
#include "protocol/codec.h"
#include "protocol/view_packets.h"

namespace {

using Bytes = std::shared_ptr<const std::vector<uint8_t>>;

// Due at next: true, and the next one an interval later, so the times keep
// to their schedule (a long pass makes none up); a clock set back far pulls
// next back too.
bool due(uint64_t& next, uint64_t now, uint64_t interval) {
    // With next 100 and interval 50: now 120 gives true and next 150; now 260 gives true once and
    // next 310, not a burst of missed turns; now 20 gives false and next 70.
    if (now >= next) {
        next += interval;
        if (next <= now) next = now + interval;
        return true;
    }
    if (next - now > interval) next = now + interval;
    return false;
}

std::string iso_utc(int64_t unix_s) {
    const time_t t = time_t(unix_s);
    tm utc{};
    gmtime_r(&t, &utc);
    char text[32];
    if (strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0) return {};
    return text;
}

nlohmann::json color_json(const Color& c) { return nlohmann::json::array({c[0], c[1], c[2]}); }

std::string header_json(Server& server, uint64_t start_ns) {
    nlohmann::json players = nlohmann::json::array();
    server.players.for_each([&](Player& p) {
        // Players still joining are listed too; keyframe() takes only those in the game.
        if (p.state == STATE_LEFT) return;
        players.push_back({{"id", p.id}, {"name", p.name}, {"team", p.team}});
    });
    const Config& c = server.config;
    // nlohmann::json sorts its keys, so the file shows them in alphabetical order, not in this
    // one.
    nlohmann::json header = {
        {"server", c.server_name},
        {"map", server.match.map_name},
        {"mode", server.match.game_mode_name},
        {"teams", nlohmann::json::array({{{"name", c.team1_name}, {"color", color_json(c.team1_color)}},
                                         {{"name", c.team2_name}, {"color", color_json(c.team2_color)}}})},
        {"start", iso_utc(int64_t(start_ns / 1'000'000'000ull))},
        {"start_unix_ms", start_ns / 1'000'000ull},
        {"players_max", server.players_max},
        {"players", players},
    };
    // Names are the players' own bytes: invalid UTF-8 is replaced, never refused.
    return header.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The entry layout of a Keyframe payload: the length as a little-endian u32, then the packet's
// bytes.
template <class P>
void append_packet(std::vector<uint8_t>& out, const P& p) {
    const OutPacket packet = build_packet(p);
    const uint32_t size = uint32_t(packet.size());
    for (int shift = 0; shift < 32; shift += 8) out.push_back(uint8_t(size >> shift));
    out.insert(out.end(), packet.data(), packet.data() + packet.size());
}

}  // namespace

MatchRecorder::MatchRecorder(std::unique_ptr<RecordingWriter> writer, std::string folder, uint64_t cap_bytes)
    : writer_(std::move(writer)), folder_(std::move(folder)), cap_bytes_(cap_bytes) {}

// Ends no recording by itself; remove_recorder() does that, so that an End record is written.
MatchRecorder::~MatchRecorder() = default;

uint32_t MatchRecorder::time_ms(Server& server) {
    const uint64_t now = server.now_ns();
    // A clock set back holds the time where it was: stamps never go backwards.
    if (now > start_ns_) {
        const uint64_t ms = (now - start_ns_) / 1'000'000ull;
        // 2.5 s after the start gives 2500, and a clock then set back to 1 s still gives 2500. The
        // value stops at UINT32_MAX, after about 49 days, instead of wrapping to 0.
        last_ms_ = std::max(last_ms_, uint32_t(std::min<uint64_t>(ms, UINT32_MAX)));
    }
    return last_ms_;
}

// Shares the payload and does not copy it. Its size counts towards the backlog limit in step();
// the map record bypasses this method and is not counted.
void MatchRecorder::add(RecordKind kind, uint32_t time, Bytes payload) {
    PendingRecord record;
    record.kind = kind;
    record.time_ms = time;
    batch_bytes_ += payload ? payload->size() : 0;
    record.payload = std::move(payload);
    batch_.records.push_back(std::move(record));
}

void MatchRecorder::post(RecordingBatch::Type type, bool end_frame) {
    batch_.type = type;
    // Read here, so end() and stop() must clear id_ only after posting their Close.
    batch_.recording = id_;
    batch_.end_frame = end_frame;
    writer_->post(std::move(batch_));
    // A moved-from batch has no dependable contents, so the next records start in a new one.
    batch_ = RecordingBatch{};
    batch_bytes_ = 0;
}

void MatchRecorder::stop(const char* why) {
    // path_ is empty until the writer reports the file opened; the folder is named until then.
    log_failure("Recording %s stopped: %s", path_.empty() ? folder_.c_str() : path_.c_str(), why);
    // The file is closed without an End record; what was written stays
    // readable. A writer that failed has closed it already.
    batch_ = RecordingBatch{};
    post(RecordingBatch::Type::Close, true);
    id_ = 0;
}

// Players come before the state data. The viewer id stands for no player, which build_state_data()
// allows as it only copies the id.
Bytes MatchRecorder::keyframe(Server& server) const {
    auto out = std::make_shared<std::vector<uint8_t>>();
    server.players.for_each([&](Player& p) {
        if (p.in_game()) append_packet(*out, existing_player_packet(p));
    });
    append_packet(*out, build_state_data(server, RECORDING_VIEWER_ID));
    return out;
}

void MatchRecorder::begin(Server& server) {
    // Does nothing when no recording runs. Afterwards id_ is 0, so the early returns below leave
    // recording off.
    end(server, "world reset");
    if (!server.match.map.loaded()) return;
    // The stream is current already when the reset primed the map cache; it
    // is brought up to date otherwise (the rows of changed columns only).
    std::shared_ptr<const StreamSnapshot> rows;
    try {
        server.map_cache.stream.update(server.match.map);
        rows = server.map_cache.stream.snapshot();
    } catch (const std::bad_alloc&) {
        server.map_cache.stream = VxlStream();  // as a join's transfer does: made afresh later
        log_failure("Recording not started: no memory for the map");
        return;
    }
    // A new id for each recording lets collect() tell a late report about an earlier one from news
    // of this one.
    id_ = ++last_id_;
    start_ns_ = server.now_ns();
    last_ms_ = 0;
    path_.clear();
    const uint64_t now = start_ns_;
    // The first update is due at the first step, while the keyframe timer waits a full interval
    // because a keyframe is added below.
    next_update_ns_ = now;
    next_keyframe_ns_ = now + KEYFRAME_INTERVAL_NS;
    next_frame_ns_ = now + FRAME_INTERVAL_NS;
    next_post_ns_ = now + POST_INTERVAL_NS;

    batch_ = RecordingBatch{};
    // The folder, map name, start time, size cap and header go only into this first batch; later
    // ones are matched by id.
    batch_.folder = folder_;
    batch_.map_name = server.match.map_name;
    batch_.start_unix_s = int64_t(start_ns_ / 1'000'000'000ull);
    batch_.cap_bytes = cap_bytes_;
    batch_.header = encode_recording_header({RECORDING_MAJOR, RECORDING_MINOR, header_json(server, start_ns_)});
    PendingRecord map;
    map.kind = RecordKind::Map;
    // Passed as a shared snapshot with its sizes, not as payload bytes, so the map is not
    // flattened here.
    map.map = rows;
    map.size_x = server.match.map.size_x;
    map.size_y = server.match.map.size_y;
    map.size_z = server.match.map.size_z;
    batch_.records.push_back(std::move(map));
    add(RecordKind::Keyframe, 0, keyframe(server));
    post(RecordingBatch::Type::Open, false);
    collect(server);
}

void MatchRecorder::end(Server& server, const char* reason) {
    // Makes repeated ends harmless: after a match end, the begin() of the next map calls this
    // again and no second End record is written.
    if (id_ == 0) return;
    const std::string text = nlohmann::json({{"reason", reason}}).dump();
    add(RecordKind::End, time_ms(server), std::make_shared<const std::vector<uint8_t>>(text.begin(), text.end()));
    post(RecordingBatch::Type::Close, true);
    id_ = 0;
}

void MatchRecorder::on_broadcast(Server& server, const OutPacket& packet) {
    // A default-made OutPacket has no bytes to share. Otherwise the record holds the same const
    // bytes the recipients get.
    if (id_ == 0 || !packet.shared()) return;
    add(RecordKind::Packet, time_ms(server), packet.shared());
}

void MatchRecorder::collect(Server&) {
    std::vector<RecordingReport> reports;
    writer_->take_reports(reports);
    for (const RecordingReport& r : reports) {
        switch (r.type) {
            case RecordingReport::Type::Opened:
                // Opened may arrive after its recording has ended, and must not name the current
                // one.
                if (r.recording == id_) path_ = r.text;
                log_info("Recording the match to %s", r.text.c_str());
                break;
            case RecordingReport::Type::Removed:
                log_info("Removed the old recording %s to stay within recording_max_megabytes", r.text.c_str());
                break;
            case RecordingReport::Type::Failed:
                // stop() clears id_, so a second failure report for the same recording is only
                // logged.
                if (r.recording == id_)
                    stop(r.text.c_str());
                else
                    log_failure("Recording stopped: %s", r.text.c_str());
                break;
        }
    }
}

void MatchRecorder::step(Server& server) {
    // Comes before the id check because a failure report may end the recording here.
    collect(server);
    if (id_ == 0) return;
    const uint64_t now = server.now_ns();
    // With nobody in the game no update is stored, but the schedule still moves on. The null
    // viewer gets every visible player, whatever the distance.
    if (due(next_update_ns_, now, RECORDING_UPDATE_INTERVAL_NS)) {
        bool anyone = false;
        server.players.for_each([&](Player& p) { anyone |= p.in_game(); });
        if (anyone)
            add(RecordKind::Packet, time_ms(server), build_packet(build_world_update(server, nullptr)).shared());
    }
    if (due(next_keyframe_ns_, now, KEYFRAME_INTERVAL_NS)) add(RecordKind::Keyframe, time_ms(server), keyframe(server));
    const bool frame = due(next_frame_ns_, now, FRAME_INTERVAL_NS);
    // Checked before posting, and counts both the unposted batch and the writer's queue, so a slow
    // disk ends the recording instead of filling memory.
    if (batch_bytes_ + writer_->queued_bytes() > MAX_RECORDING_BACKLOG) {
        stop("the writer fell too far behind");
        return;
    }
    // due() must stand first: behind a true frame it would be skipped and its schedule would not
    // advance. A frame end forces a post because the flag travels with the batch.
    if (due(next_post_ns_, now, POST_INTERVAL_NS) || frame) post(RecordingBatch::Type::Records, frame);
}

void MatchRecorder::on_event(Server& server, GameEvent& event) {
    std::visit(
        [&](auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, TickEvent>)
                step(server);
            else if constexpr (std::is_same_v<E, MatchEndEvent>)
                end(server, "match end");
            else if constexpr (std::is_same_v<E, MapStartEvent>)
                begin(server);
        },
        event);
}

std::shared_ptr<MatchRecorder> install_recorder(Server& server, std::unique_ptr<RecordingWriter> writer) {
    // Megabytes of 10^6 bytes, widened before multiplying: 5000 gives 5,000,000,000, which 32 bits
    // cannot hold.
    const uint64_t cap = uint64_t(server.config.recording_max_megabytes) * 1'000'000ull;
    auto recorder = std::make_shared<MatchRecorder>(std::move(writer), server.config.recording_folder, cap);
    server.events.add(recorder);
    server.packet_sink = recorder;
    // Starts at once if a map is loaded; otherwise this does nothing and the next MapStartEvent
    // starts the recording.
    recorder->begin(server);
    return recorder;
}

void remove_recorder(Server& server) {
    // Null when the sink is empty or of another type, and then nothing is changed. The local
    // pointer keeps the recorder alive while the server lets go of it.
    auto recorder = std::dynamic_pointer_cast<MatchRecorder>(server.packet_sink);
    if (!recorder) return;
    recorder->end(server, "server stop");
    // Follows the Close that end() posts and precedes collect(), so that the writer's last reports
    // are still logged.
    recorder->writer().drain();
    recorder->collect(server);
    server.events.remove(recorder.get());
    server.packet_sink.reset();
}
