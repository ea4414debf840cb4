#include "game/teams.h"

#include <string>

#include "core/server.h"
#include "events/emit.h"
#include "game/combat.h"
#include "game/intel.h"
#include "game/names.h"
#include "game/weapon_table.h"
#include "log/client_warnings.h"
#include "log/log.h"
#include "log/messages.h"
#include "protocol/identity.h"
#include "protocol/packets.h"
#include "protocol/transport.h"

namespace {

constexpr uint8_t TEAM_CHANGE_RESPAWN_DELAY = 5;
constexpr size_t CLIENT_OS_MAX = 254;

bool valid_team(uint32_t team) { return team == 0 || team == 1 || team == TEAM_SPECTATOR; }

// Stores the team, or spectator with a warning when the value is not a team.
void set_team(Server& server, Player& player, uint32_t team) {
    if (!valid_team(team)) {
        log_warning_from(server, player, "Player %s (#%hhu) sent invalid team. Switching them to Spectator",
                         player.name.c_str(), player.id);
        team = TEAM_SPECTATOR;
    }
    player.team = team;
}

void count_in(Server& server, uint32_t team) {
    if (team < 2) server.match.team_player_count[team]++;
}

void count_out(Server& server, uint32_t team) {
    if (team < 2 && server.match.team_player_count[team] != 0) server.match.team_player_count[team]--;
}

// A text ends at its first zero byte, as the client wrote it.
std::string up_to_zero(const std::string& s) { return s.substr(0, s.find('\0')); }

void log_joined(Server& server, Player& player) {
    const std::string team_name = player.team == TEAM_SPECTATOR ? "Spectator Team"
                                  : player.team == 0            ? server.config.team1_name
                                  : player.team == 1            ? server.config.team2_name
                                                                : "";
    log_info("Player %s (%s, #%hhu) joined %s", player.name.c_str(), address_text(player).c_str(), player.id,
             team_name.c_str());
}

// The event stream's word on a join: the team may come back changed, or the
// join refused, which tells the player why and disconnects it. False then.
bool join_granted(Server& server, Player& player) {
    uint32_t team = player.team;
    std::string reason;
    if (emit_join(server, player, team, reason)) {
        if (team != player.team && valid_team(team)) {
            count_out(server, player.team);
            player.team = team;
            count_in(server, player.team);
        }
        return true;
    }
    count_out(server, player.team);
    player.team = TEAM_SPECTATOR;
    if (!reason.empty()) send_server_message(server, player, "%s", reason.c_str());
    if (server.transport) server.transport->disconnect(player.peer, REASON_KICKED);
    log_info("Player %s (#%hhu) was refused a place in the game: %s", player.name.c_str(), player.id, reason.c_str());
    return false;
}

bool version_refused(const Player& p) {
    auto is = [&](int major, int minor, int revision) {
        return p.client_version_major == major && p.client_version_minor == minor &&
               p.client_version_revision == revision;
    };
    if (p.client_id == 'o') return !is(0, 1, 3) && !is(0, 1, 5);
    if (p.client_id == 'B') return !is(0, 1, 5);
    return false;
}

// A request from a player who has not been sent the game state yet asks to
// enter a world it does not have: one sent before a reset that has since
// begun its join again (or by a client that skips the download).
bool awaits_game_state(const Player& player) { return player.state < STATE_GAME_STATE_SENT; }

}  // namespace

void on_join_request(Server& server, Player& player, Stream& stream) {
    if (player.team != TEAM_SPECTATOR || awaits_game_state(player)) return;
    const pkt::JoinRequest request = read_packet<pkt::JoinRequest>(stream);
    set_team(server, player, request.team);
    count_in(server, player.team);
    player.weapon = request.weapon;
    player.tool = request.tool;
    player.kills = request.kills;
    player.ups = 60;

    std::string name = request.name.value;
    if (name.size() > NAME_MAX_LENGTH) {
        log_warning_from(server, player, "Name of player %d is too long. Cutting", player.id);
        name.resize(NAME_MAX_LENGTH);
    }
    player.name = up_to_zero(name);
    const bool renamed = clean_name(player.name);
    make_name_unique(server, player);
    if (!join_granted(server, player)) return;

    set_weapon_defaults(player);
    player.state = STATE_SPAWNING;
    log_joined(server, player);

    if (!player.welcomed) {
        for (const std::string& text : server.config.welcome_messages)
            send_server_message(server, player, "%s", text.c_str());
        if (renamed)
            send_server_message(server, player,
                                "Your name was either empty, had # in front of it, had unreadable character in it "
                                "or contained something nasty. Your name has been set to %s",
                                player.name.c_str());
        player.welcomed = 1;
    }
    // Every client, the newcomer included, learns where the intels lie.
    for (uint8_t t = 0; t < 2; ++t)
        if (!server.match.intel_held[t]) move_object(server, t, t, server.match.intel_position[t]);
}

void on_short_player_data(Server& server, Player& player, Stream& stream) {
    if (player.team != TEAM_SPECTATOR || awaits_game_state(player)) return;
    stream.skip(1);
    uint32_t team = 0, weapon = 0;
    if (stream.fits(1)) {
        team = stream.read_u8();
        weapon = stream.read_u8();  // 0 when missing
    }
    set_team(server, player, team);
    // Counted like any other way onto a team, so leaving and team changes
    // have a count to take from.
    count_in(server, player.team);
    if (!join_granted(server, player)) return;
    player.weapon = weapon;
    set_weapon_defaults(player);
    player.state = STATE_SPAWNING;
    log_joined(server, player);
}

void on_change_team(Server& server, Player& player, Stream& stream) {
    const pkt::ChangeTeam change = read_packet<pkt::ChangeTeam>(stream);
    const uint32_t old_team = player.team;
    count_out(server, player.team);
    set_team(server, player, change.team);
    check_sent_id(server, player, change.player_id, id_word::CHANGE_TEAM);
    count_in(server, player.team);
    std::string reason;
    if (player.team != old_team && !emit_team_change(server, player, old_team, reason)) {
        count_out(server, player.team);
        player.team = old_team;
        count_in(server, player.team);
        if (!reason.empty()) send_server_message(server, player, "%s", reason.c_str());
        return;
    }
    // A player still receiving the map or the game state keeps its place in the
    // join sequence; sending it to the respawn wait (a kill does that too) would
    // spawn it without them. Its alive flag may be left from before a world reset.
    const bool has_map = player.state >= STATE_GAME_STATE_SENT;
    if (server.connected_count != 0 && player.alive && has_map) {
        // The intel a carrier holds is the enemy's of the team it leaves; the
        // drop is judged by the carrier's team, so it is made as that team's
        // carrier. Otherwise a carrier gone to the other team or to the
        // spectators would keep the intel out of play, or drop the wrong one.
        const uint32_t new_team = player.team;
        player.team = old_team;
        kill_player(server, player, player, KILL_TEAM_CHANGE, TEAM_CHANGE_RESPAWN_DELAY, false);
        drop_intel(server, player);  // no one took the kill: the intel still goes
        player.team = new_team;
    }
    if (has_map) player.state = STATE_WAITING_RESPAWN;
}

void on_version_response(Server& server, Player& player, Stream& stream) {
    const pkt::VersionResponse response = read_packet<pkt::VersionResponse>(stream);
    player.client_id = char(response.client_id);
    player.client_version_major = response.major;
    player.client_version_minor = response.minor;
    player.client_version_revision = response.revision;
    player.client_os = response.os.value.size() <= CLIENT_OS_MAX ? up_to_zero(response.os.value) : "Unknown";
    if (version_refused(player) && server.transport) server.transport->disconnect(player.peer, REASON_KICKED);
}
