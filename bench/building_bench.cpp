// Cost of changing the generated 512 x 512 x 64 world: one grenade explosion
// on the ground (the hole, up to 3 x 54 floating checks, damage with line of
// sight to 8 of 32 players in the blast box, the relay to all 32), and one
// block destroyed by a gun through the packet handler (the six floating
// checks, the settling of intels and bases, the relay).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <memory>
#include <vector>

#include "accepting_transport.h"
#include "core/server.h"
#include "log/log.h"
#include "physics/grenades.h"
#include "protocol/codec.h"
#include "protocol/packets.h"
#include "ready_players.h"
#include "world/building.h"
#include "world/map.h"
#include "world/terrain.h"

namespace {

struct World {
    Server server;
    std::array<ENetPeer, MAX_PLAYERS> peers{};
    std::vector<uint32_t> pristine;
    // Surface cells away from the map's edge, spread over the whole world.
    std::vector<Vector3i> spots;
    FILE* devnull = fopen("/dev/null", "w");

    World() {
        log_set_output(devnull);
        server.transport = std::make_unique<AcceptingTransport>();
        server.players_max = 32;
        GeneratedWorld w = generate_terrain(server.match.map, 1, 512, 512, 64);
        Map& m = server.match.map;
        for (int t = 0; t < 2; ++t) {
            const auto& start = t == 0 ? w.team1_start : w.team2_start;
            server.match.base_position[t] = {float(start[0]), float(start[1]), float(map_top_z(m, start[0], start[1]))};
            server.match.intel_position[t] = {float(start[0] + 2), float(start[1] + 2),
                                              float(map_top_z(m, start[0] + 2, start[1] + 2))};
        }
        for (int y = 8; y < 504; y += 13)
            for (int x = 8; x < 504; x += 17) {
                const int z = map_top_z(m, x, y);
                if (z > 2 && z < 61) spots.push_back({x, y, z});
            }
        add_ready_players(server, peers, [](Player& p) { p.name = "Player"; });
        pristine = m.blocks;
    }
    ~World() {
        log_set_output(nullptr);
        if (devnull) fclose(devnull);
    }
    void restore() { server.match.map.blocks = pristine; }
};

World& world() {
    static World w;
    return w;
}

void BM_GrenadeExplosion(benchmark::State& state) {
    World& w = world();
    w.restore();
    Player& thrower = *w.server.players.get(0);
    size_t i = 0;
    for (auto _ : state) {
        if (i == w.spots.size()) {
            state.PauseTiming();
            w.restore();
            i = 0;
            state.ResumeTiming();
        }
        const Vector3i& s = w.spots[i++];
        const Vector3f at{float(s.x) + 0.5f, float(s.y) + 0.5f, float(s.z) - 0.5f};
        // Eight players stand around the blast, the rest far away; all at full health.
        w.server.players.for_each([&](Player& p) {
            p.hp = 100;
            p.alive = 1;
            p.state = STATE_READY;
            if (p.id < 8)
                p.position = {at.x + float(p.id) - 3.5f, at.y + 6.0f - float(p.id), at.z - 2.0f};
            else
                p.position = {float(p.id) * 10.0f, 500.0f, 0.0f};
        });
        explode_grenade(w.server, thrower, at);
    }
    w.restore();
    state.counters["spots"] = double(w.spots.size());
}
BENCHMARK(BM_GrenadeExplosion);

void BM_GunDestroysABlock(benchmark::State& state) {
    World& w = world();
    w.restore();
    Player& shooter = *w.server.players.get(0);
    shooter.tool = 2;    // the gun: no reach limit
    shooter.weapon = 7;  // no rate limit between shots
    Map& m = w.server.match.map;
    size_t i = 0;
    uint64_t removed_extra = 0;
    for (auto _ : state) {
        const Vector3i& s = w.spots[i++ % w.spots.size()];
        const uint32_t word = m.column(s.x, s.y)[s.z];
        std::vector<uint8_t> bytes = packet_bytes(pkt::BlockAction{.player_id = 0, .action = 1, .cell = s});
        Stream stream(bytes.data(), uint32_t(bytes.size()));
        stream.read_u8();
        const uint64_t before = m.version;
        handle_block_action(w.server, shooter, stream);
        map_set_block(m, s.x, s.y, s.z, word);
        if (m.version - before > 2) {
            // Something fell with it: put the world back before the next shot.
            state.PauseTiming();
            removed_extra += m.version - before - 2;
            w.restore();
            state.ResumeTiming();
        }
    }
    w.restore();
    // Cells that fell with a destroyed block (and came back with the restore).
    state.counters["fell"] = double(removed_extra);
}
BENCHMARK(BM_GunDestroysABlock);

}  // namespace
