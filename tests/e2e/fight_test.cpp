// A fight between two real clients: aim, fire, hit reports, health, the kill,
// the respawn, and a position report the server puts right.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "log_lines.h"
#include "protocol/codec.h"
#include "protocol/packets.h"
#include "server_process.h"
#include "test_client.h"

using namespace std::chrono_literals;

namespace {

const std::string STARTED = piped("\e[0;32mSTATUS: Server started\e[0;37m\n");

// Waits for the spawn of every id in `ids` as seen by `client`.
std::map<uint8_t, Vector3f> spawns(TestClient& client, std::vector<uint8_t> ids) {
    std::map<uint8_t, Vector3f> at;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (at.size() < ids.size() && std::chrono::steady_clock::now() < deadline) {
        auto created = client.wait_for(pkt::ID_CREATE_PLAYER, 500ms);
        if (!created) continue;
        auto c = decode_packet<pkt::CreatePlayer>(created->bytes);
        at[c.player_id] = c.position;
    }
    return at;
}

std::vector<uint8_t> ids_received(const TestClient& client) {
    std::vector<uint8_t> out;
    for (auto& r : client.received()) out.push_back(r.id());
    return out;
}

TEST(Fight, ShooterKillsTheTargetWhoRespawns) {
    ServerProcess server;
    server.write_flat_map();
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.wait_for_output(STARTED, 20s)) << server.output() << server.errors();

    TestClient shooter, target;
    TestClient::JoinOptions options;
    options.map_x = options.map_y = options.map_z = 64;
    options.name = "Shooter";
    options.team = 0;
    ASSERT_TRUE(shooter.connect(server.port()));
    auto a = shooter.complete_join(options);
    ASSERT_TRUE(a.ok) << a.error;
    options.name = "Target";
    options.team = 1;
    ASSERT_TRUE(target.connect(server.port()));
    auto b = target.complete_join(options);
    ASSERT_TRUE(b.ok) << b.error;

    auto at = spawns(shooter, {a.player_id, b.player_id});
    ASSERT_EQ(at.size(), 2u) << server.output();
    Vector3f from = at[a.player_id], to = at[b.player_id];
    ASSERT_TRUE(spawns(target, {b.player_id}).size() == 1u);

    // Aim at the target, report where we are, pull the trigger.
    Vector3f d{to.x - from.x, to.y - from.y, to.z - from.z};
    float length = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
    ASSERT_GT(length, 1.0f);
    shooter.send(pkt::OrientationData{.forward = {d.x / length, d.y / length, d.z / length}});
    shooter.send(pkt::PositionData{.position = from});
    shooter.send(pkt::WeaponInput{.player_id = a.player_id, .fire = 1});

    // Three torso hits with the rifle: 51, 2, dead. A rifle hits at most once
    // per pass, so the reports come at the pace of its shots, as from a real
    // client.
    auto next_shot = [&] {
        std::this_thread::sleep_for(600ms);
        shooter.send(pkt::WeaponInput{.player_id = a.player_id, .fire = 0});
        shooter.send(pkt::WeaponInput{.player_id = a.player_id, .fire = 1});
    };
    std::vector<uint8_t> health_seen;
    for (int i = 0; i < 2; ++i) {
        if (i > 0) next_shot();
        shooter.send(pkt::HitPacket{.target_id = b.player_id, .hit_type = 0});
        auto health = target.wait_for(pkt::ID_SET_HEALTH, 3s);
        ASSERT_TRUE(health.has_value()) << "hit " << i << "\n" << server.output();
        auto h = decode_packet<pkt::SetHealth>(health->bytes);
        health_seen.push_back(h.hp);
        EXPECT_EQ(h.kind, 1);
    }
    EXPECT_EQ(health_seen, (std::vector<uint8_t>{51, 2}));
    next_shot();
    shooter.send(pkt::HitPacket{.target_id = b.player_id, .hit_type = 0});

    auto victim_saw = target.wait_for(pkt::ID_KILL_ACTION, 3s);
    ASSERT_TRUE(victim_saw.has_value()) << server.output();
    auto killed_at = std::chrono::steady_clock::now();
    auto kill = decode_packet<pkt::KillAction>(victim_saw->bytes);
    EXPECT_EQ(kill.victim_id, b.player_id);
    EXPECT_EQ(kill.killer_id, a.player_id);
    EXPECT_EQ(kill.kill_type, 0);
    EXPECT_EQ(kill.respawn_delay, 5);
    auto shooter_saw = shooter.wait_for(pkt::ID_KILL_ACTION, 3s);
    ASSERT_TRUE(shooter_saw.has_value());
    EXPECT_EQ(decode_packet<pkt::KillAction>(shooter_saw->bytes).victim_id, b.player_id);

    // The victim heard of its health before its death.
    auto order = ids_received(target);
    auto first_health = std::find(order.begin(), order.end(), pkt::ID_SET_HEALTH);
    auto death = std::find(order.begin(), order.end(), pkt::ID_KILL_ACTION);
    EXPECT_LT(first_health - order.begin(), death - order.begin());

    // Respawn after the five-second delay (counted in whole calendar seconds).
    std::optional<pkt::CreatePlayer> respawn;
    auto deadline = killed_at + 8s;
    while (!respawn && std::chrono::steady_clock::now() < deadline) {
        auto created = target.wait_for(pkt::ID_CREATE_PLAYER, 500ms);
        if (created && decode_packet<pkt::CreatePlayer>(created->bytes).player_id == b.player_id)
            respawn = decode_packet<pkt::CreatePlayer>(created->bytes);
    }
    ASSERT_TRUE(respawn.has_value()) << server.output();
    EXPECT_GE(std::chrono::steady_clock::now() - killed_at, 3900ms);
    EXPECT_EQ(respawn->team, 1);

    // A report 3 blocks from where the server has the shooter is put right.
    EXPECT_EQ(shooter.count(pkt::ID_POSITION_DATA), 0u);
    shooter.send(pkt::PositionData{.position = {from.x + 3.0f, from.y, from.z}});
    auto correction = shooter.wait_for(pkt::ID_POSITION_DATA, 3s);
    ASSERT_TRUE(correction.has_value());
    Vector3f put = decode_packet<pkt::PositionData>(correction->bytes).position;
    EXPECT_NEAR(put.x, from.x, 0.01f);
    EXPECT_NEAR(put.y, from.y, 0.01f);
    EXPECT_NEAR(put.z, from.z, 0.5f);  // settled onto the ground meanwhile

    shooter.disconnect();
    target.disconnect();
    EXPECT_EQ(server.stop(), 0) << server.errors();
}

}  // namespace
