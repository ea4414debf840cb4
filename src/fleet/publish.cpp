/*
 * Gathers what leaves the process from the Server's state, with server.fleet remembering what was
 * last sent. The watchdog check runs on every pass, ahead of the once-a-second gate, so its timing
 * does not depend on publication. The board gets a full copy of the players each time, while the
 * status text is sent only when it differs from the last one told.
 */
#include "fleet/publish.h"

#include <cstdio>

#include "core/server.h"
#include "core/service_notify.h"

namespace {

// The cast to unsigned char matters: where char is signed, UTF-8 bytes from 0x80 up would be
// negative, count as below 0x20 and turn into '?'.
std::string printable(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

FleetProgress progress_of(Server& server, uint64_t stamp) {
    FleetProgress progress;
    progress.stamp = stamp;
    server.players.for_each([&](Player& p) {
        if (!p.in_game()) return;
        ++progress.players;
        progress.names.push_back(p.name);
    });
    return progress;
}

void watchdog_step(Server& server) {
    FleetReports& fleet = server.fleet;
    if (fleet.watchdog_every_ns == 0) return;
    // The unsigned difference wraps when the clock went back, and the cast makes it negative: now
    // 5, last ping 8 gives -3.
    const int64_t since = int64_t(server.loop_time_ns - fleet.watchdog_sent_ns);
    // A clock set back pings at once rather than falling silent until it has caught up.
    if (fleet.watchdog_sent && since >= 0 && uint64_t(since) < fleet.watchdog_every_ns) return;
    notify_watchdog();
    fleet.watchdog_sent = true;
    fleet.watchdog_sent_ns = server.loop_time_ns;
}

}  // namespace

// Microseconds to nanoseconds, then halved: a period of 30,000,000 us gives a ping every 15 s. A
// period of 0 stays 0, which turns watchdog_step off.
void fleet_watchdog_start(Server& server) { server.fleet.watchdog_every_ns = watchdog_period_us() * 1000 / 2; }

void fleet_notify_ready(Server& server) {
    // Remembered so that the first pass does not send the same text again.
    server.fleet.status = service_status_text(server);
    notify_ready(server.fleet.status);
}

std::string service_status_text(const Server& server) {
    uint32_t players = 0;
    for (uint32_t id = 0; id < MAX_PLAYERS; ++id) {
        const Player* p = server.players.get(id);
        players += p && p->in_game();
    }
    char count[32];
    std::snprintf(count, sizeof count, "%u/%u", players, unsigned(server.players_max));
    return std::string("Players ") + count + ", map " + printable(server.match.map_name) + ", mode " +
           printable(server.match.game_mode_name);
}

void fleet_pass_step(Server& server) {
    watchdog_step(server);
    FleetReports& fleet = server.fleet;
    const int64_t second = int64_t(server.loop_time_ns / 1'000'000'000ull);
    // Compared for equality, not order, so a clock set back still publishes.
    if (fleet.published && second == fleet.published_s) return;
    fleet.published = true;
    fleet.published_s = second;
    // Incremented before use: the first stamp is 1, as 0 means nothing is published yet.
    fleet.board.publish(progress_of(server, ++fleet.stamp));
    std::string status = service_status_text(server);
    if (status == fleet.status) return;
    notify_status(status);
    fleet.status = std::move(status);
}
