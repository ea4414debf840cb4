// Hostile reports: random packets of any length, with floats that are not
// numbers, infinite or huge, thrown at every movement, weapon and hit handler
// between physics and weapon steps. Under the sanitizers any undefined
// behaviour fails the run; here the records must stay sane.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "fixture.h"
#include "game/combat.h"
#include "game/position.h"
#include "game/weapon_table.h"
#include "game/weapons.h"
#include "physics/movement.h"
#include "world/map.h"

namespace {

// One call in three takes a special value from the pool, one takes a plain coordinate and one
// takes 32 random bits. The coordinate runs from -8 to just under 72, so on the 64-block map below
// it falls on both sides of the edges.
float wild_float(std::mt19937& rng) {
    static const float pool[] = {std::numeric_limits<float>::quiet_NaN(),
                                 std::numeric_limits<float>::infinity(),
                                 -std::numeric_limits<float>::infinity(),
                                 std::numeric_limits<float>::max(),
                                 -std::numeric_limits<float>::max(),
                                 std::numeric_limits<float>::denorm_min(),
                                 0.0f,
                                 -0.0f,
                                 1e20f,
                                 -1e20f};
    switch (rng() % 3) {
        case 0:
            return pool[rng() % (sizeof pool / sizeof pool[0])];
        case 1:
            return float(int(rng() % 80) - 8) + float(rng() % 1000) / 1000.0f;  // around the map
        default: {
            uint32_t bits = rng();
            float f;
            // Copying the bytes is the defined way to read an integer's bits as a float; a pointer
            // cast would itself be undefined behaviour and trip the sanitizers.
            std::memcpy(&f, &bits, sizeof f);
            return f;
        }
    }
}

// The target length is 0 to 33, but the id byte is already there, so 0 and 1 both give a single
// byte. A float added last can overshoot: at 32 bytes with a target of 33 the packet ends at 36.
std::vector<uint8_t> hostile_packet(std::mt19937& rng, uint8_t id) {
    std::vector<uint8_t> bytes{id};
    size_t length = rng() % 34;
    while (bytes.size() < length) {
        if (rng() % 2) {
            float f = wild_float(rng);
            uint8_t raw[4];
            std::memcpy(raw, &f, 4);
            bytes.insert(bytes.end(), raw, raw + 4);
        } else {
            // Mostly small bytes, so ids, tools and hit types hit real values.
            bytes.push_back(rng() % 4 ? uint8_t(rng() % 8) : uint8_t(rng()));
        }
    }
    return bytes;
}

bool finite(const Vector3f& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

TEST(HostileReports, NoHandlerMisbehavesOnAnyInput) {
    const PacketHandler handlers[] = {on_position_data, on_orientation_data, on_input_data, on_weapon_input,
                                      on_hit,           on_grenade,          on_set_tool,   on_set_color,
                                      on_weapon_reload, on_change_weapon};
    // The seeds are fixed, so a failing run can be repeated, and the trace names the seed.
    for (uint32_t seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        TestServer t;
        t.make_flat_map(64, 64, 64, 50);
        // The block stands in the players' own row, y = 20, between those at x = 17 and x = 24.
        map_set_block(t.server.match.map, 20, 20, 49, 0x123456);
        t.server.delta_time = 1.0f / 60.0f;
        for (uint8_t id = 0; id < 6; ++id) {
            Player& p = t.add_player({.id = id, .team = id % 2u, .position = {10.0f + id * 7, 20, 47.7f}});
            set_weapon_defaults(p);
            p.tool = 2;
        }
        for (int i = 0; i < 4000; ++i) {
            Player& from = t.player(uint8_t(rng() % 6));
            PacketHandler h = handlers[rng() % (sizeof handlers / sizeof handlers[0])];
            // The handler is drawn separately from the packet, whose id byte stays 0, so each
            // handler also meets payloads shaped for another.
            t.deliver(h, from, hostile_packet(rng, 0));
            // One step follows every eighth packet, which makes 500 steps a seed with several
            // reports piled up between them.
            if (i % 8 == 0) {
                t.clock->advance_ns(16'700'000);
                t.server.time_since_start += t.server.delta_time;
                physics_step(t.server);
                t.server.players.for_each([&](Player& p) {
                    if (p.in_game()) weapon_step(t.server, p, t.clock->now_ns());
                    // Bring the dead back, as the join sequence would.
                    if (p.state == STATE_WAITING_RESPAWN) {
                        // Only these three fields are reset; position, velocity and the rest stay
                        // as the packets left them.
                        p.state = STATE_READY;
                        p.alive = 1;
                        p.hp = 100;
                    }
                });
            }
            // Taking the log empties it, so it does not grow over the whole run.
            if (i % 500 == 0) t.take_log();
        }
        t.server.players.for_each([&](Player& p) {
            EXPECT_TRUE(finite(p.position)) << int(p.id);
            EXPECT_TRUE(finite(p.velocity)) << int(p.id);
            EXPECT_TRUE(finite(p.forward)) << int(p.id);
            EXPECT_TRUE(finite(p.strafe)) << int(p.id);
            EXPECT_GE(p.hp, 0);
            EXPECT_LE(p.hp, 100);
            // The bound is 12000, three grenades for each packet delivered under one seed.
            EXPECT_LE(p.live_grenades.size(), 3u * 4000u);
        });
    }
}

}  // namespace
