/*
 * Builds the packets that show the game to one viewer, straight from the server's match and player
 * state, keeping no state of its own. The state data is the same for every viewer but for the id
 * put in it, while the world update passes each slot through a visibility test that depends on the
 * viewer's team and position.
 */
#include "protocol/view_packets.h"

#include <algorithm>
#include <cmath>

#include "core/server.h"
#include "protocol/codec.h"

namespace {

constexpr double VIEW_DISTANCE = 132.0;  // horizontal, in blocks

// Bytes past the name stay zero: "Blue" gives four letters and six zeros. A name of ten bytes or
// more fills the array and has no terminator.
std::array<uint8_t, 10> team_name_bytes(const std::string& name) {
    std::array<uint8_t, 10> out{};
    std::copy_n(name.begin(), std::min<size_t>(name.size(), out.size()), out.begin());
    return out;
}

// An intel field: the intel's position, or the carrier's id padded with 0xFF.
std::array<uint8_t, 12> intel_field(bool position_shown, const Vector3f& position, uint8_t holder) {
    std::array<uint8_t, 12> field;
    field.fill(0xFF);
    Stream s(field.data(), uint32_t(field.size()));
    FieldWriter w(s);
    if (position_shown)
        w(position);
    else
        w(holder);
    return field;
}

// Height plays no part and the limit is exclusive: a subject 132 blocks away along x is hidden,
// one 131 away is shown. Empty slots, players who left and invisible ones are ruled out first, so
// spectators and a null viewer do not see them either.
bool shown_to(const Player* viewer, const Player* subject) {
    if (!subject || subject->state == STATE_LEFT || subject->invisible) return false;
    if (!viewer || viewer->team == TEAM_SPECTATOR) return true;
    float dx = viewer->position.x - subject->position.x;
    float dy = viewer->position.y - subject->position.y;
    return std::sqrt(double(dx * dx + dy * dy)) < VIEW_DISTANCE;
}

}  // namespace

pkt::ExistingPlayer existing_player_packet(const Player& p) {
    pkt::ExistingPlayer e;
    e.player_id = p.id;
    e.team = uint8_t(p.team);
    e.weapon = uint8_t(p.weapon);
    e.tool = uint8_t(p.tool);
    e.kills = p.kills;
    e.color = p.color;
    // Cut by bytes, not characters, so a multi-byte character that crosses byte 16 is split.
    e.name.value = p.name.substr(0, 16);
    return e;
}

pkt::StateData build_state_data(Server& server, const Player& player) { return build_state_data(server, player.id); }

pkt::StateData build_state_data(Server& server, uint8_t viewer_id) {
    pkt::StateData d;
    d.player_id = viewer_id;
    d.fog_color = server.match.fog_color;
    d.team1_color = server.config.team1_color;
    d.team2_color = server.config.team2_color;
    d.team1_name = team_name_bytes(server.config.team1_name);
    d.team2_name = team_name_bytes(server.config.team2_name);
    d.game_mode = server.match.game_mode <= 1 ? uint8_t(server.match.game_mode) : 0;
    d.team1_score = server.match.team_score[0];
    d.team2_score = server.match.team_score[1];
    d.score_limit = server.match.score_limit;
    server.match.intel_flags = server.match.intel_held[0] ? 2 : server.match.intel_held[1] ? 1 : 0;
    d.intel_flags = uint8_t(server.match.intel_flags);
    d.intel1 = intel_field(server.match.intel_flags & 1, server.match.intel_position[0], server.match.intel_holder[1]);
    d.intel2 = intel_field(server.match.intel_flags & 2, server.match.intel_position[1], server.match.intel_holder[0]);
    d.base1 = server.match.base_position[0];
    d.base2 = server.match.base_position[1];
    return d;
}

pkt::WorldUpdate build_world_update(const Server& server, const Player* viewer) {
    pkt::WorldUpdate update;
    // An entry's index is the player's slot, so a hidden player must leave an empty entry in place
    // instead of being skipped. The clamp covers a players_max larger than the packet.
    const uint32_t shown_slots = std::min<uint32_t>(server.players_max, uint32_t(update.entries.size()));
    for (uint32_t i = 0; i < update.entries.size(); ++i) {
        pkt::WorldEntry& entry = update.entries[i];
        if (i >= shown_slots) {
            entry.forward = {0, 0, 0};  // beyond the player limit: all zero bytes
            continue;
        }
        const Player* subject = server.players.get(i);
        if (shown_to(viewer, subject)) {
            entry.position = subject->position;
            entry.forward = subject->forward;
        }
        // otherwise the empty entry: position (0, 0, 0), orientation (1, 0, 0)
    }
    return update;
}
