// Building, digging and grenades between real clients: what one client does
// to the world reaches the others, and what a newcomer downloads is the
// world as the server holds it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "joined_client.h"
#include "log_lines.h"
#include "protocol/codec.h"
#include "protocol/packets.h"
#include "server_process.h"
#include "test_client.h"
#include "world/map.h"
#include "world/terrain.h"

using namespace std::chrono_literals;

namespace {

const std::string STARTED = piped("\e[0;32mSTATUS: Server started\e[0;37m\n");
constexpr uint16_t SIZE = 64;
constexpr int FLOOR = 60;  // the flat world's ground: z 60 to 63

class BuildingE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        server.write_flat_map(ServerProcess::FlatMap{.size_x = SIZE, .size_y = SIZE, .size_z = SIZE, .floor_z = FLOOR});
        ASSERT_TRUE(server.start());
        ASSERT_TRUE(server.wait_for_output(STARTED, 20s)) << server.output() << server.errors();
    }
    void TearDown() override { EXPECT_EQ(server.stop(), 0) << server.errors(); }

    // Connects, downloads the map, asks to join and waits for its own spawn.
    Joined join(const std::string& name, uint8_t team) { return join_game(server, name, team, SIZE); }

    // The next BlockAction a client receives.
    std::optional<pkt::BlockAction> next_block_action(TestClient& c) {
        auto r = c.wait_for(pkt::ID_BLOCK_ACTION, 3s);
        if (!r) return std::nullopt;
        return decode_packet<pkt::BlockAction>(r->bytes);
    }

    static void hold(Joined& j, uint8_t tool) { j->send(pkt::SetTool{.player_id = j.id, .tool = tool}); }
    static void act(Joined& j, uint8_t action, Vector3i cell) {
        j->send(pkt::BlockAction{.player_id = j.id, .action = action, .cell = cell});
    }
    // A cell beside the player's feet, on top of the ground.
    static Vector3i beside(const Joined& j) { return {int32_t(j.at.x) + 1, int32_t(j.at.y), FLOOR - 1}; }

    ServerProcess server;
};

TEST_F(BuildingE2E, BuildAndDestroyAreRelayedToTheOthers) {
    Joined builder = join("Builder", 0);
    Joined watcher = join("Watcher", 1);
    ASSERT_TRUE(builder.join.ok && watcher.join.ok);
    const Vector3i cell = beside(builder);

    builder->send(pkt::SetColor{.player_id = builder.id, .color = rgb_to_color(0x3366cc)});
    hold(builder, 1);
    act(builder, 0, cell);
    auto built = next_block_action(*watcher);
    ASSERT_TRUE(built.has_value()) << server.output();
    EXPECT_EQ(built->player_id, builder.id);
    EXPECT_EQ(built->action, 0);
    EXPECT_EQ(built->cell, cell);

    // A spade hit may follow a placement once more than 195 ms have passed.
    hold(builder, 0);
    std::this_thread::sleep_for(250ms);
    act(builder, 1, cell);
    auto destroyed = next_block_action(*watcher);
    ASSERT_TRUE(destroyed.has_value()) << server.output();
    EXPECT_EQ(destroyed->player_id, builder.id);
    EXPECT_EQ(destroyed->action, 1);
    EXPECT_EQ(destroyed->cell, cell);
    // The builder hears of its own changes too.
    ASSERT_TRUE(next_block_action(*builder).has_value());
    ASSERT_TRUE(next_block_action(*builder).has_value());

    builder->disconnect();
    watcher->disconnect();
}

TEST_F(BuildingE2E, NewcomerDownloadsTheWorldWithoutWhatFellOnTheServer) {
    Joined builder = join("Builder", 0);
    Joined watcher = join("Watcher", 1);
    ASSERT_TRUE(builder.join.ok && watcher.join.ok);
    const Vector3i base = beside(builder);
    const Vector3i top{base.x, base.y, base.z - 1};

    // A two-block tower, then its lower block is dug out from under the upper one.
    builder->send(pkt::SetColor{.player_id = builder.id, .color = rgb_to_color(0xff0000)});
    hold(builder, 1);
    act(builder, 0, base);
    ASSERT_TRUE(next_block_action(*watcher).has_value()) << server.output();
    std::this_thread::sleep_for(550ms);  // a placement every 495 ms at most
    act(builder, 0, top);
    auto upper = next_block_action(*watcher);
    ASSERT_TRUE(upper.has_value()) << server.output();
    ASSERT_EQ(upper->cell, top);

    // The newcomer in between sees the tower.
    Joined early = join("Early", 1);
    ASSERT_TRUE(early.join.map.has_value());
    EXPECT_TRUE(map_is_solid(*early.join.map, top.x, top.y, top.z));
    EXPECT_EQ(map_get_color(*early.join.map, top.x, top.y, top.z), 0xff0000u);

    hold(builder, 0);
    std::this_thread::sleep_for(250ms);
    act(builder, 1, base);
    auto dug = next_block_action(*watcher);
    ASSERT_TRUE(dug.has_value()) << server.output();
    EXPECT_EQ(dug->cell, base);
    // No packet tells of the fall; the clients drop the upper block themselves.
    std::this_thread::sleep_for(200ms);
    watcher->service(0);
    EXPECT_EQ(watcher->count(pkt::ID_BLOCK_ACTION), 3u);

    Joined late = join("Late", 1);
    ASSERT_TRUE(late.join.map.has_value());
    const Map& m = *late.join.map;
    EXPECT_FALSE(map_is_solid(m, base.x, base.y, base.z));
    EXPECT_FALSE(map_is_solid(m, top.x, top.y, top.z));
    EXPECT_TRUE(map_is_solid(m, base.x, base.y, FLOOR));
}

TEST_F(BuildingE2E, GrenadeBlowsItsHoleAndHurts) {
    Joined thrower = join("Thrower", 0);
    Joined target = join("Target", 1);
    ASSERT_TRUE(thrower.join.ok && target.join.ok);

    // Just above the ground, eight cells from the target, in plain sight.
    const Vector3f at{target.at.x - 8.0f, target.at.y, FLOOR - 0.5f};
    hold(thrower, 3);
    thrower->send(pkt::GrenadePacket{.player_id = thrower.id, .fuse = 0.3f, .position = at, .velocity = {}});

    auto seen = target->wait_for(pkt::ID_GRENADE_PACKET, 3s);
    ASSERT_TRUE(seen.has_value()) << server.output();
    EXPECT_EQ(decode_packet<pkt::GrenadePacket>(seen->bytes).player_id, thrower.id);

    auto blast = next_block_action(*target);
    ASSERT_TRUE(blast.has_value()) << server.output();
    EXPECT_EQ(blast->player_id, thrower.id);
    EXPECT_EQ(blast->action, 3);
    EXPECT_EQ(blast->cell.x, int32_t(at.x));
    EXPECT_EQ(blast->cell.y, int32_t(at.y));
    EXPECT_EQ(blast->cell.z, FLOOR - 1);

    auto health = target->wait_for(pkt::ID_SET_HEALTH, 3s);
    ASSERT_TRUE(health.has_value()) << server.output();
    auto h = decode_packet<pkt::SetHealth>(health->bytes);
    EXPECT_LT(h.hp, 100);
    EXPECT_GT(h.hp, 0);
    EXPECT_EQ(h.kind, 1);
    EXPECT_NEAR(h.source.x, at.x, 0.01f);
    EXPECT_EQ(thrower->count(pkt::ID_SET_HEALTH), 0u);

    // The hole is in the world a newcomer downloads: the ground layer under
    // the blast and its neighbours, but not the layer below.
    Joined late = join("Late", 1);
    ASSERT_TRUE(late.join.map.has_value());
    const Map& m = *late.join.map;
    for (int dx = -1; dx <= 1; ++dx)
        for (int dy = -1; dy <= 1; ++dy)
            EXPECT_FALSE(map_is_solid(m, blast->cell.x + dx, blast->cell.y + dy, FLOOR)) << dx << " " << dy;
    EXPECT_TRUE(map_is_solid(m, blast->cell.x, blast->cell.y, FLOOR + 1));
    EXPECT_TRUE(map_is_solid(m, blast->cell.x + 2, blast->cell.y, FLOOR));
}

// A change made around a client's download reaches it exactly once, in the
// builder's colour: in the map, when it came before the map was taken;
// replayed after StateData, wrapped in the builder's colours, when it came
// while the client was loading; or relayed as it happens once the client has
// its game state. Which of these a block placed right after the connection
// meets depends on how fast the server takes and compresses the map, off its
// loop; the unit tests of the map transfer hold each case exactly.
TEST(BuildingReplayE2E, BlockPlacedDuringTheDownloadFollowsTheGameState) {
    ServerProcess server;
    {
        Map m;
        GeneratedWorld w = generate_terrain(m, 1, 512, 512, 64);
        std::vector<uint8_t> vxl = map_write_vxl(m);
        server.write_file("default.vxl", std::string(vxl.begin(), vxl.end()));
        server.write_file("default.json", terrain_settings_json(w, m, "tests"));
    }
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.wait_for_output(STARTED, 30s)) << server.output() << server.errors();

    TestClient builder;
    ASSERT_TRUE(builder.connect(server.port()));
    TestClient::JoinOptions o;
    o.name = "Builder";
    o.team = 0;
    o.timeout = 30s;
    auto joined = builder.complete_join(o);
    ASSERT_TRUE(joined.ok) << joined.error;
    ASSERT_TRUE(joined.map.has_value());
    const uint8_t id = joined.player_id;
    std::optional<Vector3f> at;
    for (int i = 0; i < 20 && !at; ++i) {
        auto created = builder.wait_for(pkt::ID_CREATE_PLAYER, 500ms);
        if (created && decode_packet<pkt::CreatePlayer>(created->bytes).player_id == id)
            at = decode_packet<pkt::CreatePlayer>(created->bytes).position;
    }
    ASSERT_TRUE(at.has_value()) << server.output();
    const int x = int(at->x), y = int(at->y), top = map_top_z(*joined.map, x, y);
    const Vector3i first{x, y, top - 1}, second{x, y, top - 2};

    // The first block changes the world, so the next joiner's map is compressed afresh.
    const uint32_t green = 0x00ff00;
    builder.send(pkt::SetColor{.player_id = id, .color = rgb_to_color(green)});
    builder.send(pkt::SetTool{.player_id = id, .tool = 1});
    builder.send(pkt::BlockAction{.player_id = id, .action = 0, .cell = first});
    auto own = builder.wait_for(pkt::ID_BLOCK_ACTION, 3s);
    ASSERT_TRUE(own.has_value()) << server.output();
    std::this_thread::sleep_for(550ms);  // a placement every 495 ms at most

    // The second block goes in once the server has taken the newcomer's
    // connection, while the newcomer's map is being compressed: a little
    // after the connection, so that the server has left the event loop that
    // took it (a packet that came in that same loop would be handled before
    // the map is serialised, and would be in the map).
    TestClient newcomer;
    ASSERT_TRUE(newcomer.connect(server.port()));
    newcomer.service(0);
    ASSERT_TRUE(server.wait_for_output_count(") connected", 2, 5s)) << server.output();
    std::this_thread::sleep_for(20ms);
    builder.send(pkt::BlockAction{.player_id = id, .action = 0, .cell = second});

    o.name = "Newcomer";
    auto late = newcomer.complete_join(o);
    ASSERT_TRUE(late.ok) << late.error;
    ASSERT_TRUE(late.map.has_value());
    EXPECT_TRUE(map_is_solid(*late.map, first.x, first.y, first.z));

    newcomer.service(200);
    const auto& got = newcomer.received();
    auto state = std::find_if(got.begin(), got.end(), [](const auto& r) { return r.id() == pkt::ID_STATE_DATA; });
    ASSERT_NE(state, got.end());
    std::vector<TestClient::Received> after;
    for (auto it = state + 1; it != got.end(); ++it)
        if (it->id() != pkt::ID_WORLD_UPDATE) after.push_back(*it);
    auto is_second = [&](const TestClient::Received& r) {
        return r.id() == pkt::ID_BLOCK_ACTION && decode_packet<pkt::BlockAction>(r.bytes).cell == second;
    };
    const auto block = std::find_if(after.begin(), after.end(), is_second);
    if (map_is_solid(*late.map, second.x, second.y, second.z)) {
        EXPECT_EQ(block, after.end()) << "in the map and sent again";
    } else {
        ASSERT_NE(block, after.end()) << "neither in the map nor sent";
        EXPECT_EQ(std::count_if(after.begin(), after.end(), is_second), 1);
        auto replayed = decode_packet<pkt::BlockAction>(block->bytes);
        EXPECT_EQ(replayed.player_id, id);
        EXPECT_EQ(replayed.action, 0);
        if (block != after.begin() && (block - 1)->id() == pkt::ID_SET_COLOR) {
            // Replayed: the builder's colour then, the block, the builder's colour now.
            ASSERT_NE(block + 1, after.end());
            for (const auto& c : {*(block - 1), *(block + 1)}) {
                ASSERT_EQ(c.id(), pkt::ID_SET_COLOR);
                EXPECT_EQ(decode_packet<pkt::SetColor>(c.bytes).player_id, id);
                EXPECT_EQ(color_to_rgb(decode_packet<pkt::SetColor>(c.bytes).color), green);
            }
        } else {
            // Relayed live: the newcomer knows the builder's colour from its game state.
            auto existing = std::find_if(got.begin(), state, [&](const auto& r) {
                return r.id() == pkt::ID_EXISTING_PLAYER && decode_packet<pkt::ExistingPlayer>(r.bytes).player_id == id;
            });
            ASSERT_NE(existing, state);
            EXPECT_EQ(color_to_rgb(decode_packet<pkt::ExistingPlayer>(existing->bytes).color), green);
        }
    }

    newcomer.disconnect();
    builder.disconnect();
    EXPECT_EQ(server.stop(), 0) << server.errors();
}

}  // namespace
