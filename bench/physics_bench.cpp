// One physics step for 32 players walking, strafing, jumping and climbing over
// the generated 512 x 512 x 64 world.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <memory>

#include "core/server.h"
#include "physics/movement.h"
#include "world/map.h"
#include "world/terrain.h"

namespace {

constexpr int PLAYERS = 32;
constexpr int DIRECTIONS = 256;

struct Scene {
    Server server;
    std::array<Vector3f, DIRECTIONS> directions{};

    Scene() {
        generate_terrain(server.match.map, 1, 512, 512, 64);
        server.delta_time = 1.0f / 60.0f;
        for (int i = 0; i < DIRECTIONS; ++i) {
            float a = float(i) * 6.2831853f / DIRECTIONS;
            directions[i] = {std::cos(a), std::sin(a), 0.0f};
        }
        for (int i = 0; i < PLAYERS; ++i) {
            auto p = std::make_unique<Player>();
            p->id = uint8_t(i);
            p->state = STATE_READY;
            p->team = uint32_t(i % 2);
            p->alive = 1;
            server.players.insert(std::move(p));
        }
        place();
    }

    // Spread over the map, standing on the ground.
    void place() {
        server.players.for_each([&](Player& p) {
            float x = 40.0f + float(p.id % 8) * 60.0f, y = 40.0f + float(p.id / 8) * 110.0f;
            p.position = {x + 0.5f, y + 0.5f, float(map_top_z(server.match.map, int(x), int(y))) - 2.3f};
            p.velocity = {};
            p.up = 1;
            p.left = p.id % 3 == 0;
            p.right = p.id % 3 == 1;
            p.sprint = p.id % 5 == 0;
            p.crouch = p.id % 7 == 0;
        });
    }

    void turn(uint32_t step) {
        server.players.for_each([&](Player& p) {
            const Vector3f& f = directions[(step / 4 + p.id * 8u) % DIRECTIONS];
            p.forward = f;
            p.strafe = {-f.y, f.x, 0.0f};
            if ((step + p.id) % 40 == 0) p.jump = 1;
        });
    }
};

void BM_PhysicsStep32Players(benchmark::State& state) {
    static Scene scene;
    uint32_t step = 0;
    for (auto _ : state) {
        // Every ten seconds of game time the walkers start over, so that none
        // stays pressed against a wall or the map edge.
        if (++step % 600 == 0) scene.place();
        scene.turn(step);
        scene.server.time_since_start = float(step) / 60.0f;
        physics_step(scene.server);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * PLAYERS);
}
BENCHMARK(BM_PhysicsStep32Players);

}  // namespace
