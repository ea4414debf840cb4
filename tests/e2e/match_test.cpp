// A whole match with real clients: two players of one team fetch the enemy
// intel, carry it home until the team reaches the score limit, and then both
// load the next map through the join sequence.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "log_lines.h"
#include "protocol/packets.h"
#include "server_process.h"
#include "test_client.h"
#include "world/map.h"

using namespace std::chrono_literals;

namespace {

const std::string STARTED = piped("\e[0;32mSTATUS: Server started\e[0;37m\n");
constexpr uint16_t SIZE = 64;
constexpr int SCORE_LIMIT = 10;  // every world reset sets it

struct MapSpec {
    const char* name;
    int floor_z;
};
// Two worlds told apart by their ground, so the client can see which one came.
const MapSpec MAPS[] = {{"alpha", 60}, {"beta", 56}};

// Spawn boxes of one point each: team 0's base and spawn at (20, 20), team
// 1's intel four cells east at (24, 20), where a captured intel returns too.
nlohmann::ordered_json settings() {
    nlohmann::ordered_json s;
    s["team1_start"] = {20, 20};
    s["team1_end"] = {20, 20};
    s["team2_start"] = {24, 20};
    s["team2_end"] = {24, 20};
    s["fog_color"] = {128, 232, 255};
    s["author"] = "tests";
    s["map_size"] = {SIZE, SIZE, SIZE};
    return s;
}

const Vector3f BASE_SPOT{20.5f, 20.5f, 0};
const Vector3f INTEL_SPOT{24.5f, 20.5f, 0};

// One player of team 0, walking between the intel and the base.
struct Runner {
    TestClient client;
    uint8_t id = 0;
    Vector3f at;  // the last position reported and accepted
    int captures = 0;

    // Walks to the spot in reports of at most 2 blocks, each well inside
    // the 3 blocks the server accepts from where it has the player.
    void walk_to(Vector3f spot) {
        if (auto seen = client.world_position(id); seen && seen->z != 0.0f) at.z = seen->z;
        for (int i = 0; i < 8; ++i) {
            const float dx = spot.x - at.x, dy = spot.y - at.y;
            const float d = std::sqrt(dx * dx + dy * dy);
            if (d < 0.01f) break;
            const float step = std::min(d, 2.0f);
            at.x += dx / d * step;
            at.y += dy / d * step;
            client.send(pkt::PositionData{.position = at});
        }
    }
};

// The map a server log says its last world reset selected.
std::string last_selected(const std::string& log) {
    const std::string text = ServerProcess::strip_colors(log);
    const std::string lead = "STATUS: Selecting ";
    const size_t at = text.rfind(lead);
    if (at == std::string::npos) return "";
    const size_t end = text.find(" as map", at);
    return text.substr(at + lead.size(), end - at - lead.size());
}

int floor_of(const std::string& map_name) {
    for (const MapSpec& m : MAPS)
        if (map_name == m.name) return m.floor_z;
    return -1;
}

TestClient::JoinOptions options(const std::string& name) {
    TestClient::JoinOptions o;
    o.name = name;
    o.team = 0;
    o.map_x = o.map_y = o.map_z = SIZE;
    return o;
}

// The spawn of player id as the client saw it.
std::optional<Vector3f> spawn_of(TestClient& client, uint8_t id) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto created = client.wait_for(pkt::ID_CREATE_PLAYER, 200ms);
        if (!created) continue;
        auto c = decode_packet<pkt::CreatePlayer>(created->bytes);
        if (c.player_id == id) return c.position;
    }
    return std::nullopt;
}

TEST(Match, TwoPlayersCaptureToTheLimitAndBothRejoinOnTheNextMap) {
    auto config = ServerProcess::minimal_config();
    config["map"] = nlohmann::ordered_json::array({MAPS[0].name, MAPS[1].name});
    ServerProcess server(config);
    for (const MapSpec& m : MAPS)
        server.write_flat_map(ServerProcess::FlatMap{.name = m.name,
                                                     .size_x = SIZE,
                                                     .size_y = SIZE,
                                                     .size_z = SIZE,
                                                     .floor_z = m.floor_z,
                                                     .settings = settings()});
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.wait_for_output(STARTED, 20s)) << server.output() << server.errors();
    const int first_floor = floor_of(last_selected(server.output()));
    ASSERT_GT(first_floor, 0) << server.output();

    Runner runners[2];
    const char* names[2] = {"Fetcher", "Carrier"};
    for (int i = 0; i < 2; ++i) {
        Runner& r = runners[i];
        ASSERT_TRUE(r.client.connect(server.port()));
        auto join = r.client.complete_join(options(names[i]));
        ASSERT_TRUE(join.ok) << join.error;
        EXPECT_EQ(join.state.score_limit, SCORE_LIMIT);
        ASSERT_TRUE(join.map.has_value());
        EXPECT_EQ(map_top_z(*join.map, 5, 5), first_floor);
        r.id = join.player_id;
    }
    for (Runner& r : runners) {
        auto spawn = spawn_of(r.client, r.id);
        ASSERT_TRUE(spawn.has_value()) << server.output();
        EXPECT_FLOAT_EQ(spawn->x, 20.0f);  // on the base
        r.at = *spawn;
        r.walk_to(INTEL_SPOT);
    }

    // Play: whoever picks the intel up carries it home; whoever captures
    // goes back for the next one. Each player's captures are more than 4 s
    // apart, so the two take turns.
    std::vector<pkt::IntelCapture> captures;  // as the first client heard them
    bool won[2] = {false, false};
    const auto deadline = std::chrono::steady_clock::now() + 50s;
    while (!(won[0] && won[1]) && std::chrono::steady_clock::now() < deadline) {
        for (int i = 0; i < 2; ++i) {
            Runner& r = runners[i];
            r.client.service(2);
            while (auto got = r.client.wait_for(pkt::ID_INTEL_PICKUP, 0ms)) {
                if (decode_packet<pkt::IntelPickup>(got->bytes).player_id == r.id) r.walk_to(BASE_SPOT);
            }
            while (auto got = r.client.wait_for(pkt::ID_INTEL_CAPTURE, 0ms)) {
                auto c = decode_packet<pkt::IntelCapture>(got->bytes);
                if (i == 0) captures.push_back(c);
                if (c.winning) won[i] = true;
                if (c.player_id != r.id) continue;
                r.captures++;
                if (!c.winning) r.walk_to(INTEL_SPOT);
            }
            ASSERT_TRUE(r.client.connected()) << server.output();
        }
    }
    ASSERT_TRUE(won[0] && won[1]) << captures.size() << " captures\n" << server.output();
    ASSERT_EQ(captures.size(), size_t(SCORE_LIMIT));
    for (size_t i = 0; i < captures.size(); ++i) EXPECT_EQ(captures[i].winning, i + 1 == captures.size() ? 1 : 0);
    EXPECT_GT(runners[0].captures, 0);
    EXPECT_GT(runners[1].captures, 0);
    EXPECT_EQ(runners[0].captures + runners[1].captures, SCORE_LIMIT);
    // Every report of the walks was accepted: none was put right.
    for (Runner& r : runners) EXPECT_EQ(r.client.count(pkt::ID_POSITION_DATA), 0u);

    // The win reset the world; both joins start over on the map it chose.
    ASSERT_TRUE(server.wait_for_output_count("as map", 2, 5s)) << server.output();
    const int next_floor = floor_of(last_selected(server.output()));
    ASSERT_GT(next_floor, 0);
    for (int i = 0; i < 2; ++i) {
        Runner& r = runners[i];
        auto join = r.client.complete_join(options(names[i]));
        ASSERT_TRUE(join.ok) << join.error << "\n" << server.output();
        ASSERT_TRUE(join.map.has_value());
        EXPECT_EQ(map_top_z(*join.map, 5, 5), next_floor);
        EXPECT_EQ(join.state.team1_score, 0);
        EXPECT_EQ(join.state.team2_score, 0);
        EXPECT_EQ(join.state.score_limit, SCORE_LIMIT);
        EXPECT_EQ(join.player_id, r.id);
    }
    for (Runner& r : runners) EXPECT_TRUE(spawn_of(r.client, r.id).has_value()) << server.output();

    for (Runner& r : runners) r.client.disconnect();
    EXPECT_EQ(server.stop(), 0) << server.errors();
}

}  // namespace
