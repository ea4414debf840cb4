#include "http/status_step.h"

#include <cmath>

#include "core/server.h"
#include "http/map_picture.h"
#include "log/log.h"
#include "log/log_queue.h"

namespace {

// The seconds of loop history the page shows.
constexpr uint32_t LOOP_WINDOW_S = 10;

PreviewBox preview_box(const SpawnBox& box) {
    return PreviewBox{int32_t(std::floor(box.start.x)), int32_t(std::floor(box.start.y)),
                      int32_t(std::floor(box.end.x)), int32_t(std::floor(box.end.y))};
}

// Collects the picture finished, and starts one of the map as it stands when
// that differs from the last one drawn or started.
void picture_step(Server& server) {
    StatusPublisher& status = server.status;
    if (status.picture_job) {
        if (!status.picture_job->done()) return;
        if (status.picture_job->result()) status.picture = status.picture_job->result();
        status.picture_job.reset();
    }
    Map& map = server.match.map;
    if (!map.loaded()) return;
    if (status.picture && status.picture->generation == map.generation && status.picture->version == map.version)
        return;
    const uint64_t now = server.now_ns();
    if (status.picture && now >= status.picture_started_ns && now - status.picture_started_ns < PICTURE_INTERVAL_NS)
        return;
    // The stream is the one joiners are served from, kept current by the
    // columns changed since; bringing it up to date now saves the next
    // joiner that work. A new store is for the world reset to serialise.
    std::shared_ptr<const StreamSnapshot> stream;
    try {
        if (!server.map_cache.stream.follows(map)) return;
        server.map_cache.stream.update(map);
        stream = server.map_cache.stream.snapshot();
    } catch (const std::bad_alloc&) {
        server.map_cache.stream = VxlStream();
        return;
    }
    const std::array<PreviewBox, 2> boxes{preview_box(server.match.spawn_box[0]),
                                          preview_box(server.match.spawn_box[1])};
    status.picture_started_ns = now;
    if (!status.picture_bands) status.picture_bands = std::make_shared<PictureBands>();
    status.picture_job = std::make_shared<MapPictureJob>(std::move(stream), boxes, status.picture_bands);
    server.jobs->post(status.picture_job);
    if (status.picture_job->done()) {  // an inline runner
        if (status.picture_job->result()) status.picture = status.picture_job->result();
        status.picture_job.reset();
    }
}

}  // namespace

std::shared_ptr<const Snapshot> take_snapshot(Server& server) {
    StatusPublisher& status = server.status;
    const uint64_t now = server.now_ns();
    const Match& match = server.match;
    if (status.match_generation != match.map.generation || status.match_started_ns == 0) {
        status.match_generation = match.map.generation;
        status.match_started_ns = now;
    }
    picture_step(server);
    if (ENetHost* host = server.transport ? server.transport->host() : nullptr)
        status.wire.update(host->totalReceivedPackets, host->totalSentPackets, host->totalReceivedData,
                           host->totalSentData);

    auto s = std::make_shared<Snapshot>();
    s->sequence = ++status.sequence;
    s->server_name = server.config.server_name;
    s->map_name = match.map_name;
    s->mode = match.game_mode_name;
    s->team_names = {server.config.team1_name, server.config.team2_name};
    s->scores = {match.team_score[0], match.team_score[1]};
    s->score_limit = match.score_limit;
    s->match_s = now > status.match_started_ns ? (now - status.match_started_ns) / 1'000'000'000ull : 0;
    s->uptime_s = now > server.start_ns ? (now - server.start_ns) / 1'000'000'000ull : 0;
    s->players_max = server.players_max;
    const bool real_peers = server.transport && server.transport->host();
    server.players.for_each([&](Player& p) {
        if (!p.in_game_or_joining()) return;
        SnapshotPlayer& out = s->players.emplace_back();
        out.id = p.id;
        out.name = p.name;
        out.team = p.team;
        out.kills = p.kills;
        out.deaths = p.deaths;
        out.ping_ms = real_peers && p.peer ? p.peer->roundTripTime : 0;
        out.connected_s = now > p.connected_ns ? (now - p.connected_ns) / 1'000'000'000ull : 0;
    });
    const LoopStats::Summary loop = server.loop_stats.summary(now / 1'000'000'000ull, LOOP_WINDOW_S);
    s->loop_seconds = loop.seconds;
    s->loop_passes = loop.passes;
    s->loop_median_ns = loop.median_ns;
    s->loop_p99_ns = loop.p99_ns;
    s->loop_longest_ns = loop.longest_ns;
    s->sent_per_s = loop.sent_per_s();
    s->counters = server.counters;
    s->wire = status.wire;
    s->bans = server.ban_list.entries.size();
    s->log_lines_dropped = log_queue().dropped_total();
    s->picture = status.picture;
    return s;
}

void status_step(Server& server) {
    StatusPublisher& status = server.status;
    if (!status.box) return;
    const uint64_t now = server.now_ns();
    // A clock set back far starts the count afresh rather than going quiet.
    // A picture finished off the loop goes out at once.
    const bool picture_ready = status.picture_job && status.picture_job->done();
    if (!picture_ready && now < status.next_ns && status.next_ns - now <= STATUS_INTERVAL_NS) return;
    status.next_ns = now + STATUS_INTERVAL_NS;
    status.box->publish(take_snapshot(server));
}
