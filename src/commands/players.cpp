#include "commands/players.h"

#include <cinttypes>
#include <cstdio>

#include "core/command.h"
#include "core/server.h"
#include "log/messages.h"

namespace {

// Column widths fit the longest value of each: a 16-character name, a
// 10-character team name, "manager", "255.255.255.255/32".
#define PLAYERS_ROW_FORMAT "%3s  %-16s  %-10s  %-7s  %-18s  %5s  %5s  %9s"

const char* team_text(const Server& server, const Player& p) {
    if (p.team < 2) return (p.team == 0 ? server.config.team1_name : server.config.team2_name).c_str();
    return p.team == TEAM_SPECTATOR ? "Spectator" : "-";
}

// The highest role the player is logged in as, by the names /login takes.
const char* role_text(const Player& p) {
    static constexpr struct {
        RoleBit bit;
        const char* name;
    } ROLES[] = {{ROLE_MANAGER, "manager"},
                 {ROLE_ADMIN, "admin"},
                 {ROLE_MODERATOR, "mod"},
                 {ROLE_GUARD, "guard"},
                 {ROLE_TRUSTED, "trusted"}};
    for (const auto& role : ROLES)
        if (p.permissions & (uint64_t(1) << role.bit)) return role.name;
    return "-";
}

// H:MM:SS; a clock set back counts as no time.
std::string connected_text(uint64_t connected_ns, uint64_t now_ns) {
    const uint64_t seconds = now_ns > connected_ns ? (now_ns - connected_ns) / 1'000'000'000ull : 0;
    char text[32];
    std::snprintf(text, sizeof text, "%" PRIu64 ":%02u:%02u", seconds / 3600, unsigned(seconds / 60 % 60),
                  unsigned(seconds % 60));
    return text;
}

}  // namespace

std::string players_heading() {
    char text[128];
    std::snprintf(text, sizeof text, PLAYERS_ROW_FORMAT, "ID", "Name", "Team", "Role", "Address", "Ping", "Kills",
                  "Connected");
    return text;
}

std::string players_row(const Server& server, const Player& p, uint64_t now_ns) {
    char id[8], ping[16], kills[16];
    std::snprintf(id, sizeof id, "%u", unsigned(p.id));
    // The transport's smoothed round trip; a record without a connection has none.
    if (p.peer)
        std::snprintf(ping, sizeof ping, "%u", unsigned(p.peer->roundTripTime));
    else
        std::snprintf(ping, sizeof ping, "-");
    std::snprintf(kills, sizeof kills, "%u", unsigned(p.kills));
    char text[256];
    std::snprintf(text, sizeof text, PLAYERS_ROW_FORMAT, id, p.name.c_str(), team_text(server, p), role_text(p),
                  address_text(p).c_str(), ping, kills, connected_text(p.connected_ns, now_ns).c_str());
    return text;
}

void cmd_players(Server& server, CommandCall& call) {
    const uint64_t now = server.now_ns();
    bool any = false;
    server.players.for_each([&](Player& p) {
        // A record left behind for its grenades is no longer a connection.
        if (p.state == STATE_LEFT) return;
        if (!any) send_reply(server, call.player, call.from_console, "%s", players_heading().c_str());
        any = true;
        send_reply(server, call.player, call.from_console, "%s", players_row(server, p, now).c_str());
    });
    if (!any) send_reply(server, call.player, call.from_console, "No players connected");
}
