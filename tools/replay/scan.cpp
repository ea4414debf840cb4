/*
 * Reads a recording once from front to back and gathers what a summary or a picture needs.
 * Packets, whether recorded singly or inside a keyframe, go through one MatchState, which turns
 * them into events and block changes; the scan stores these up to fixed limits and counts the
 * rest. The Map record gives that state its world or just its bounds, so changes are worked out
 * against whatever came before them in the file. The score and team names are taken from the state
 * after the last record.
 */
#include "scan.h"

#include <nlohmann/json.hpp>

#include "protocol/packets.h"

namespace {

// The packet ids the server sends that the scan reads or passes by knowingly.
bool known_packet(uint8_t id) {
    switch (id) {
        case pkt::ID_POSITION_DATA:
        case pkt::ID_WORLD_UPDATE:
        case pkt::ID_INPUT_DATA:
        case pkt::ID_WEAPON_INPUT:
        case pkt::ID_SET_HEALTH:
        case pkt::ID_GRENADE_PACKET:
        case pkt::ID_SET_TOOL:
        case pkt::ID_SET_COLOR:
        case pkt::ID_EXISTING_PLAYER:
        case pkt::ID_SHORT_PLAYER_DATA:
        case pkt::ID_MOVE_OBJECT:
        case pkt::ID_CREATE_PLAYER:
        case pkt::ID_BLOCK_ACTION:
        case pkt::ID_BLOCK_LINE:
        case pkt::ID_STATE_DATA:
        case pkt::ID_KILL_ACTION:
        case pkt::ID_CHAT_MESSAGE:
        case pkt::ID_MAP_START:
        case pkt::ID_MAP_CHUNK:
        case pkt::ID_PLAYER_LEFT:
        case pkt::ID_INTEL_CAPTURE:
        case pkt::ID_INTEL_PICKUP:
        case pkt::ID_INTEL_DROP:
        case pkt::ID_RESTOCK:
        case pkt::ID_WEAPON_RELOAD:
        case pkt::ID_CHANGE_TEAM:
        case pkt::ID_CHANGE_WEAPON:
        case pkt::ID_VERSION_REQUEST:
            return true;
        default:
            return false;
    }
}

}  // namespace

bool scan_recording(const std::string& path, RecordingScan& scan, std::string& error, bool keep_map) {
    RecordingReader reader;
    const RecordingOpenError opened = reader.open(path);
    if (opened != RecordingOpenError::None) {
        error = open_error_text(opened);
        return false;
    }
    scan.info = read_header(reader.header());
    MatchState state;
    // Starts from the state's own names, so a team the header leaves unnamed keeps its default.
    std::array<std::string, 2> names = state.team_names();
    for (int t = 0; t < 2; ++t)
        if (!scan.info.team_names[t].empty()) names[t] = scan.info.team_names[t];
    state.set_team_names(names);

    std::vector<MatchEvent> events;
    std::vector<BlockChange> changes;
    // The two vectors are scratch space reused between packets, and must be emptied first or the
    // previous packet's results would be stored again.
    auto feed = [&](std::span<const uint8_t> bytes, uint32_t time_ms) {
        events.clear();
        changes.clear();
        state.feed(bytes, time_ms, &events, &changes);
        for (MatchEvent& e : events) {
            if (scan.events.size() < SCAN_MAX_EVENTS)
                scan.events.push_back(std::move(e));
            else
                scan.events_dropped++;
        }
        for (const BlockChange& c : changes) {
            if (scan.changes.size() < SCAN_MAX_CHANGES)
                scan.changes.push_back(c);
            else
                scan.changes_dropped++;
        }
    };

    while (std::optional<Record> record = reader.next()) {
        scan.records++;
        scan.last_ms = record->time_ms;
        const std::span<const uint8_t> payload(record->payload);
        switch (record->kind) {
            case uint8_t(RecordKind::Map): {
                if (scan.have_map) break;  // the world is the first one's
                std::optional<Map> map = decode_map_record(payload, &scan.map_malformed);
                // have_map stays false here, so a later Map record that does decode can still
                // supply the world.
                if (!map) break;
                scan.have_map = true;
                scan.size_x = map->size_x, scan.size_y = map->size_y, scan.size_z = map->size_z;
                // Only a picture needs the world; the block changes then
                // follow it, for the cells of their lines.
                if (!keep_map) {
                    state.set_bounds(map->size_x, map->size_y, map->size_z);
                    break;
                }
                // Copied before the move: the state's world goes on to change with the packets,
                // while start_map keeps the world as it was at the start.
                scan.start_map = *map;
                state.set_map(std::move(*map));
                break;
            }
            case uint8_t(RecordKind::Packet):
                scan.packets++;
                // Counted for Packet records only, and the packet is fed to the state either way.
                // An empty payload has no id to look up.
                if (!payload.empty() && !known_packet(payload[0])) scan.unknown_packets++;
                feed(payload, record->time_ms);
                break;
            case uint8_t(RecordKind::Keyframe): {
                scan.keyframes++;
                std::vector<std::vector<uint8_t>> packets;
                // A keyframe that breaks off is counted as bad, yet the packets split off before
                // the break are still fed.
                if (!split_keyframe(payload, packets)) scan.bad_keyframes++;
                for (const auto& p : packets) feed(p, record->time_ms);
                break;
            }
            case uint8_t(RecordKind::End): {
                scan.ended = true;
                // A payload that is not valid JSON, or has no text under reason, still ends the
                // recording; only end_reason stays empty.
                const nlohmann::json doc = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false);
                auto reason = doc.is_object() ? doc.find("reason") : doc.end();
                if (doc.is_object() && reason != doc.end() && reason->is_string())
                    scan.end_reason = reason->get<std::string>();
                break;
            }
            default:
                scan.unknown_kinds++;
                break;
        }
        // The break inside the switch leaves only the switch, so the loop is ended here. Records
        // after an End are not read.
        if (scan.ended) break;
    }
    // Asked only when no End record came; after one, both flags keep their initial false.
    if (!scan.ended) {
        scan.cut_short = reader.cut_short();
        scan.damaged = reader.damaged();
    }
    scan.final_score = state.score();
    scan.score_known = state.score_known();
    scan.team_names = state.team_names();
    // Damage further in is no failure: the caller gets true and reads cut_short and damaged to
    // learn how far the results reach.
    return true;
}
