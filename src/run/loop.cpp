#include "run/loop.h"

#include <poll.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <utility>

#include "bans/ban_gate.h"
#include "commands/settings_reload.h"
#include "core/loop_stats.h"
#include "core/loop_wake.h"
#include "core/server.h"
#include "core/service_notify.h"
#include "events/emit.h"
#include "fleet/publish.h"
#include "game/tick.h"
#include "http/status_step.h"
#include "log/client_warnings.h"
#include "log/log.h"
#include "master/client.h"
#include "physics/movement.h"
#include "protocol/packets.h"
#include "protocol/send.h"
#include "protocol/view_packets.h"
#include "recording/recorder.h"
#include "run/connection.h"
#include "run/fatal.h"
#include "run/join_sequence.h"
#include "run/stop_signals.h"

namespace {

uint64_t steady_ns() {
    return uint64_t(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

constexpr int64_t PHYSICS_GATE_NS = 16'666'665;  // a step runs when more than this has passed
// The longest sleep between passes, when nothing at all is due: a clock
// that jumps ahead is noticed within this.
constexpr uint64_t LONGEST_WAIT_NS = 1'000'000'000;
// How long the shutdown waits for clients to confirm their disconnect; well
// within the watchdog's grace time.
constexpr uint32_t SHUTDOWN_FLUSH_MS = 1000;

// Elapsed wall-clock time; negative when the clock was set back.
int64_t elapsed(uint64_t later, uint64_t earlier) { return int64_t(later - earlier); }

uint64_t world_update_interval(const Player& p) {
    // ups is 1 to 300 in play; 0 would divide by zero, so it counts as 1.
    return 1'000'000'000ull / (p.ups ? p.ups : 1);
}

void physics_when_due(Server& server) {
    const int64_t since_physics = elapsed(server.loop_time_ns, server.last_physics_ns);
    if (since_physics < 0) {
        // The wall clock was set back: time the next step from now rather
        // than stopping the game until the clock has caught up.
        server.last_physics_ns = server.loop_time_ns;
        return;
    }
    if (since_physics <= PHYSICS_GATE_NS) return;
    // The step is the real elapsed time, uncapped.
    server.time_since_start = float(elapsed(server.loop_time_ns, server.start_ns)) / 1'000'000'000.0f;
    server.delta_time = float(since_physics) / 1'000'000'000.0f;
    const uint64_t started = steady_ns();
    physics_step(server);
    server.counters.physics_ns += steady_ns() - started;
    server.counters.physics_steps++;
    emit_tick(server);
    server.last_physics_ns = server.now_ns();  // the next step is timed from the end of this one
}

void ready_step(Server& server, Player& player) {
    if (player.state != STATE_READY || server.master.enabled != 1 || player.reported_to_master) return;
    // Once per spawn since the record was last reset (connect, world reset).
    master_report_count(server);
    player.reported_to_master = 1;
}

// False when the pass's chunk budget ran out before the player's chunks did.
bool player_step(Server& server, Player& player, size_t& chunks_left) {
    const uint8_t id = player.id;
    chunks_left -= std::min(chunks_left, join_step(server, player, chunks_left));
    // A step may retire the record; only a record still in its slot goes on.
    if (server.players.get(id) != &player) return true;
    const bool chunks_wait = player.state == STATE_MAP_SENDING && chunks_left == 0 && !player.map_chunks.empty();
    ready_step(server, player);
    client_warnings_step(server, player);
    if (player.in_game()) world_update_step(server, player);
    return !chunks_wait;
}

// A player's packets wait for its world update when that is due soon, so
// that one datagram carries them all; the others' go now. Soon is a little
// under a physics step: with the lateness of a busy pass and of the
// receiving end, a relayed packet still arrives within 17 ms. What a player
// is owed in acknowledgements waits for the world update in any case, or
// rides with the packets released before it.
constexpr int64_t HOLD_FOR_UPDATE_NS = 15'000'000;

// Acknowledgements wait with a player's packets; those of a peer the loop
// does not release in time (no player, or no world update coming) go
// after about a physics step all the same.
constexpr uint32_t ACKNOWLEDGEMENT_WAIT_MS = 17;

void release_held(Server& server) {
    if (!server.transport) return;
    const uint64_t now = server.now_ns();
    server.players.for_each([&](Player& p) {
        if (!p.peer) return;
        if (!p.in_game()) return server.transport->release(p.peer);
        if (elapsed(p.last_world_update_ns + world_update_interval(p), now) > HOLD_FOR_UPDATE_NS)
            server.transport->release_packets(p.peer);
    });
    server.transport->release_overdue(ACKNOWLEDGEMENT_WAIT_MS);
}

// True when the host can have nothing to do until a datagram arrives: no
// event queued and every peer slot unused (a peer that is connecting or
// being disconnected still needs its resends and timeouts).
bool host_is_quiet(const ENetHost* host) {
    if (!enet_list_empty(&host->dispatchQueue)) return false;
    for (size_t i = 0; i < host->peerCount; ++i)
        if (host->peers[i].state != ENET_PEER_STATE_DISCONNECTED) return false;
    return true;
}

// Sleeps until the game socket is readable, a stop signal has arrived,
// another thread has woken the loop or the wait is over, whichever comes
// first; ppoll keeps sub-millisecond precision. True unless the wait ran out
// with nothing to read.
bool wait_for_work(ENetHost* host, uint64_t wait_ns) {
    if (wait_ns == 0) {
        sched_yield();
        return true;
    }
    timespec timeout{time_t(wait_ns / 1'000'000'000ull), long(wait_ns % 1'000'000'000ull)};
    pollfd fds[3];
    nfds_t count = 0;
    if (host) fds[count++] = pollfd{host->socket, POLLIN, 0};
    if (stop_signal_fd() >= 0) fds[count++] = pollfd{stop_signal_fd(), POLLIN, 0};
    if (loop_wake_fd() >= 0) fds[count++] = pollfd{loop_wake_fd(), POLLIN, 0};
    const int ready = ppoll(count ? fds : nullptr, count, &timeout, nullptr);
    // The wakes so far are taken back before the pass that sees their work;
    // one that comes during the pass ends the next wait at once.
    if (ready > 0) loop_wake_clear();
    return !host || ready != 0;
}

// Processor time of the calling thread.
uint64_t thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000ull + uint64_t(ts.tv_nsec);
}

// Feeds the loop statistics, when they are on (for the log line or the
// status page), and writes their line when it is due.
void account_pass(Server& server, uint64_t length_ns, uint64_t cpu_ns) {
    server.counters.passes.record(length_ns);
    if (server.config.loop_stats_interval == 0 && !server.status.box) return;
    const uint64_t now = server.now_ns();
    server.loop_stats.record_pass(length_ns, now, cpu_ns);
    if (ENetHost* host = server.transport ? server.transport->host() : nullptr) {
        // The host's count is 32 bits and wraps; the difference does not care.
        const uint32_t total = host->totalSentData;
        server.loop_stats.record_sent(uint32_t(total - server.loop_stats_sent_seen), now);
        server.loop_stats_sent_seen = total;
    }
    // Lines fall on whole seconds and each covers the whole seconds since the
    // one before, so no second is told twice or left out. The first pass, or
    // a clock set back by more than an interval, starts the count afresh.
    const uint64_t interval = server.config.loop_stats_interval;
    if (interval == 0) return;
    const uint64_t now_s = now / 1'000'000'000ull;
    if (server.next_loop_stats_s == 0 || server.next_loop_stats_s > now_s + interval) {
        server.next_loop_stats_s = now_s + interval;
        return;
    }
    if (now_s < server.next_loop_stats_s) return;
    log_loop_stats(server.loop_stats.summary(server.next_loop_stats_s, server.config.loop_stats_interval));
    server.next_loop_stats_s += interval;
    if (server.next_loop_stats_s <= now_s) server.next_loop_stats_s = now_s + interval;  // the clock jumped ahead
}

// A reload asked for by SIGHUP: the worker reads and checks the file off the
// lock, and the pass that finds it done swaps it in. One asked for while
// another is under way follows it, so the last version of the file is read.
struct SignalReload {
    std::shared_ptr<SettingsReadJob> job;
    bool again = false;
};

void reload_step(Server& server, SignalReload& reload) {
    if (take_reload_signal()) {
        log_status("Received SIGHUP, reloading the settings");
        if (reload.job)
            reload.again = true;
        else
            reload.job = start_settings_read(server);
    }
    if (!reload.job || !reload.job->done()) return;
    finish_settings_read(server, *reload.job);
    reload.job.reset();
    if (std::exchange(reload.again, false)) reload.job = start_settings_read(server);
}

// One pass; network_idle says the host was found with nothing to do, so
// servicing it can be left out. Returns how long to wait before the next one.
uint64_t run_pass(Server& server, bool network_idle, SignalReload* reload) {
    // Timed from the moment the pass wants the lock: a command that holds it
    // (a world reset from the console) holds up the pass as much as its own work.
    const auto started = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> guard(server.lock);
    if (reload) reload_step(server, *reload);
    // The processor time tells a busy pass from one the thread waited through.
    // The setting is read under the lock, and once: a reload may change it.
    const bool timed = server.config.loop_stats_interval != 0;
    const uint64_t cpu_started = timed ? thread_cpu_ns() : 0;
    server.loop_time_ns = server.now_ns();
    // The ban commands whose writes are done are answered (and their players removed).
    ban_writes_collect(server);
    physics_when_due(server);
    ENetHost* host = server.transport ? server.transport->host() : nullptr;
    // Events left for the next pass are taken at once, without a wait.
    const bool more_waiting = (!network_idle || !host || !host_is_quiet(host)) && service_network(server);
    size_t chunks_left = MAP_CHUNKS_PER_PASS;
    bool chunks_waiting = false;
    server.players.for_each([&](Player& p) { chunks_waiting |= !player_step(server, p, chunks_left); });
    const uint64_t tick_started = steady_ns();
    game_tick(server);
    // Changes no rule claimed reach the journal too, charged to nobody.
    emit_blocks_changed(server, nullptr, BlockCause::None);
    drop_backlogged_players(server);
    fleet_pass_step(server);
    server.counters.tick_ns += steady_ns() - tick_started;
    server.counters.ticks++;
    drop_backlogged_players(server);
    status_step(server);
    // A world reset in this pass (a won match, /reset) whose map cannot be
    // opened, or whose spawn boxes lie outside it, ends the process at once.
    if (server.fatal_status != 0) fatal_exit(server.fatal_status);
    release_held(server);
    // What the pass released leaves now, rather than in the next pass's
    // service, which may be a sleep away.
    if (host && !host_is_quiet(host)) enet_host_flush(host);
    const uint64_t wait = more_waiting || chunks_waiting ? 0 : wait_before_next_pass(server);
    const auto length = std::chrono::steady_clock::now() - started;
    account_pass(server, uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(length).count()),
                 timed ? thread_cpu_ns() - cpu_started : 0);
    return wait;
}

}  // namespace

void world_update_step(Server& server, Player& player) {
    const uint64_t now = server.now_ns();
    const int64_t since_update = elapsed(now, player.last_world_update_ns);
    // A clock set back makes the update due at once instead of withholding it.
    if (since_update >= 0 && since_update < int64_t(world_update_interval(player))) return;
    if (server.connected_count != 0) {
        // What waited for the update goes ahead of it, in the same datagram.
        if (server.transport) server.transport->release(player.peer);
        // Unreliable by its layout; a refused send is simply dropped.
        send_to(server, player, build_world_update(server, &player));
        // Sent now: nothing holds the world update itself back.
        if (server.transport) server.transport->release(player.peer);
    }
    player.last_world_update_ns = server.now_ns();
}

void loop_pass(Server& server) { run_pass(server, false, nullptr); }

uint64_t wait_before_next_pass(Server& server) {
    const uint64_t now = server.now_ns();
    uint64_t due = now + LONGEST_WAIT_NS;
    // Times as each step measures them: a step is due once its gap is over,
    // or at once when the clock was set back past the time it was last run.
    auto at = [&](uint64_t when) { due = std::min(due, when); };
    const int64_t since_physics = elapsed(now, server.last_physics_ns);
    at(since_physics < 0 || since_physics > PHYSICS_GATE_NS ? now
                                                            : server.last_physics_ns + uint64_t(PHYSICS_GATE_NS) + 1);
    server.players.for_each([&](Player& p) {
        at(client_warnings_next_due_ns(p, now));
        if (!p.in_game()) return;
        const int64_t since_update = elapsed(now, p.last_world_update_ns);
        const uint64_t interval = world_update_interval(p);
        at(since_update < 0 || uint64_t(since_update) >= interval ? now : p.last_world_update_ns + interval);
    });
    at(game_tick_next_due_ns(server, now));
    // The loop statistics' line, on its whole second.
    if (server.config.loop_stats_interval != 0 && server.next_loop_stats_s != 0)
        at(std::max<uint64_t>(now, server.next_loop_stats_s * 1'000'000'000ull));
    // The transport's resends, pings and timeouts, on its millisecond clock.
    if (ENetHost* host = server.transport ? server.transport->host() : nullptr) {
        const int64_t ms = host_next_due_ms(host);
        if (ms >= 0) at(now + uint64_t(ms) * 1'000'000ull);
        const int64_t held = server.transport->overdue_in_ms(ACKNOWLEDGEMENT_WAIT_MS);
        if (held >= 0) at(now + uint64_t(held) * 1'000'000ull);
    }
    return due > now ? due - now : 0;
}

void server_loop(Server& server) {
    loop_wake_open();
    bool network_idle = false;
    SignalReload reload;
    while (server.running) {
        uint64_t wait = run_pass(server, network_idle, &reload);
        // The host is not replaced while the loop runs.
        ENetHost* host = server.transport ? server.transport->host() : nullptr;
        network_idle = !wait_for_work(host, wait);
    }
}

void server_shutdown(Server& server) {
    std::lock_guard<std::mutex> guard(server.lock);
    notify_stopping();
    // The bans still being written are saved and answered before anyone is let go.
    ban_writes_finish(server);
    // Every client is told now rather than left to time out.
    if (server.transport) {
        server.transport->release_all();
        close_peers(server.transport->host(), REASON_SERVER_STOPPING, SHUTDOWN_FLUSH_MS);
    }
    // The recording is ended in order while the world it ends is still there.
    remove_recorder(server);
    // The listeners (the scripts) go first: they may hold commands.
    server.events.clear();
    server.command_list.clear();
    server.commands.clear();
    server.dynamic_commands.clear();
    server.packet_handlers.fill(nullptr);
    server.players.for_each([](Player& p) { p.map_chunks.clear(); });
    server.players.clear();
    // Joins the worker thread once its job under way is done; what it still
    // had queued is dropped.
    server.jobs = std::make_unique<InlineJobRunner>();
    server.next_world.reset();
    server.next_map_settings.reset();
    map_cache_clear(server.map_cache);
    std::vector<std::string>().swap(server.config.welcome_messages);
    std::vector<std::string>().swap(server.config.map_list);
    std::vector<std::string>().swap(server.config.periodic_messages);
    decltype(server.match.map.blocks)().swap(server.match.map.blocks);

    log_text("\n");
    log_status("Exiting");
    // Destroys the game host.
    server.transport.reset();
}
