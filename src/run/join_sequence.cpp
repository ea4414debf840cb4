#include "run/join_sequence.h"

#include <algorithm>

#include "core/map_cache.h"
#include "core/server.h"
#include "events/emit.h"
#include "log/log.h"
#include "protocol/packets.h"
#include "protocol/player_packets.h"
#include "protocol/send.h"
#include "protocol/view_packets.h"
#include "world/map.h"
#include "world/world.h"

namespace {

constexpr float SPAWN_EYE_OFFSET = 2.36f;  // from the first solid cell up to the player's position
constexpr double RNG_RANGE = 4294967295.0;

// The chunks for the player's map transfer: those of the map as it stands
// when a compression holds it; otherwise the transfer starts now, with the
// compression of a snapshot taken now, and the chunks are ready once it is
// done. Null until then.
std::shared_ptr<const CompressedMap> transfer_chunks(Server& server, Player& player) {
    if (player.map_job && player.map_job->generation != server.match.map.generation)
        player.map_job.reset();  // taken from a world that a reset has replaced
    if (!player.map_job) {
        // The map about to be taken already holds the queued changes; those
        // made from now on are queued again and replayed after the game state.
        player.pending_blocks.clear();
        std::shared_ptr<const CompressedMap> ready =
            map_transfer_start(server.map_cache, server.match.map, *server.jobs, player.map_job);
        if (ready || !player.map_job) return ready;  // null with no job: no memory, the next pass tries again
    }
    if (!player.map_job->done()) return nullptr;
    std::shared_ptr<const CompressedMap> compressed = map_transfer_result(server.map_cache, *player.map_job);
    player.map_job.reset();  // without a result (no memory) the next pass starts again
    return compressed;
}

// State 1: the map, compressed, announced by its size.
void start_map_transfer(Server& server, Player& player) {
    std::shared_ptr<const CompressedMap> compressed = transfer_chunks(server, player);
    if (!compressed) return;
    if (!compressed->ok) log_compression_failures(compressed->failures);

    player.map_chunks.clear();
    for (const OutPacket& chunk : compressed->chunks) player.map_chunks.push_back(MapChunk{chunk});

    log_info("Sending map info to %s (#%hhu)", player.name.c_str(), player.id);
    pkt::MapStart start;
    start.size = compressed->total;
    if (send_to(server, player, start)) {
        player.state = STATE_MAP_SENDING;
        player.map_transfer_started_ns = server.now_ns();
        log_info("Sending map chunks to %s (#%hhu)", player.name.c_str(), player.id);
    }
}

// State 2: the next chunks, as many as the budget and the player's backlog
// allow; once the last is handed over, the version request.
size_t send_map_chunks(Server& server, Player& player, size_t budget) {
    size_t handed = 0;
    while (!player.map_chunks.empty()) {
        if (handed >= budget) return handed;
        if (server.transport && server.transport->backlog(player.peer).bytes >= MAP_BACKLOG_BYTES) return handed;
        send_to(server, player, player.map_chunks.front().packet);  // a refused chunk is not retried
        player.map_chunks.pop_front();
        handed++;
    }
    if (server.connected_count != 0) send_to(server, player, pkt::VersionRequest{});
    player.state = STATE_MAP_SENT;
    server.counters.map_transfers++;
    const uint64_t now = server.now_ns();
    if (now > player.map_transfer_started_ns) server.counters.map_transfer_ns += now - player.map_transfer_started_ns;
    log_info("Finished sending map chunks to %s (#%hhu)", player.name.c_str(), player.id);
    return handed;
}

// State 3: the players already in the game, then the game state.
void send_game_state(Server& server, Player& player) {
    log_info("Sending state to %s (#%hhu)", player.name.c_str(), player.id);
    server.players.for_each([&](Player& other) {
        if (&other == &player || !other.in_game()) return;
        if (!send_to(server, player, existing_player_packet(other))) log_warning("Failed to send player state");
    });
    if (send_to(server, player, build_state_data(server, player))) player.state = STATE_GAME_STATE_SENT;
}

// Where a column's ground is, or -2.36 beside the map and over empty columns.
float spawn_height(const Map& map, float x, float y) {
    if (!map.loaded() || !(x >= 0.0f && x < float(map.size_x)) || !(y >= 0.0f && y < float(map.size_y)))
        return -SPAWN_EYE_OFFSET;
    const int cx = int(x), cy = int(y);
    if (cx >= map.size_x || cy >= map.size_y) return -SPAWN_EYE_OFFSET;
    const int top = map_top_z(map, cx, cy);
    if (top == 0 && !(map.size_z > 0 && map_is_solid(map, cx, cy, 0))) return -SPAWN_EYE_OFFSET;
    return float(top) - SPAWN_EYE_OFFSET;
}

float draw_between(Server& server, float from, float to) {
    const double r = double(rng_next(server)) / RNG_RANGE;
    return float(double(from) + r * (double(to) - double(from)));
}

// State 5: the spawn, announced to everyone in the game.
void spawn(Server& server, Player& player) {
    player.hp = 100;
    player.grenades = 3;
    player.blocks = 50;
    player.tool = 2;
    player.up = player.down = player.left = player.right = 0;
    player.jump = player.crouch = player.sneak = player.sprint = 0;
    player.primary_fire = player.secondary_fire = 0;
    player.alive = 1;
    player.reloading = 0;
    if (player.team != TEAM_SPECTATOR) {
        const SpawnBox& box = server.match.spawn_box[player.team < 2 ? player.team : 0];
        player.velocity = {0, 0, 0};
        player.position.x = draw_between(server, box.start.x, box.end.x);
        player.position.y = draw_between(server, box.start.y, box.end.y);
        player.position.z = spawn_height(server.match.map, player.position.x, player.position.y);
        player.forward = {0, 0, 0};
    }
    if (server.packet_sink) tell_sink(server, build_packet(create_player_packet(player)));
    server.players.for_each([&](Player& recipient) {
        if (recipient.in_game_or_joining()) send_create_player(server, recipient, player);
    });
    player.state = STATE_READY;
    log_info("Player %s (#%hhu) spawning at: %f %f %f", player.name.c_str(), player.id, double(player.position.x),
             double(player.position.y), double(player.position.z));
    emit_spawn(server, player);
}

}  // namespace

void send_create_player(Server& server, Player& recipient, Player& subject) {
    if (!send_to(server, recipient, create_player_packet(subject))) log_warning("Failed to send player state");
}

size_t join_step(Server& server, Player& player, size_t chunk_budget) {
    switch (player.state) {
        case STATE_CONNECTED:
            start_map_transfer(server, player);
            break;
        case STATE_MAP_SENDING:
            return send_map_chunks(server, player, chunk_budget);
        case STATE_MAP_SENT:
            send_game_state(server, player);
            break;
        case STATE_SPAWNING:
            spawn(server, player);
            break;
        case STATE_WAITING_RESPAWN:
            if (server.now_s() - player.death_time >= int64_t(player.respawn_delay)) player.state = STATE_SPAWNING;
            break;
        default:
            break;  // 0, 4 and 7 have no join work
    }
    return 0;
}
