// A newcomer's first game: the sample settings and the generated default
// world, joined by a real client that spawns and chats.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "server_process.h"
#include "test_client.h"

using namespace std::chrono_literals;

namespace {

// If the file cannot be opened, the text stays empty and parse throws, which fails the test
// instead of running it on other settings.
nlohmann::ordered_json sample_config() {
    std::ifstream in(std::string(TESSARK_SOURCE_DIR) + "/scripts/sample-config.json");
    std::stringstream text;
    text << in.rdbuf();
    nlohmann::ordered_json config = nlohmann::ordered_json::parse(text.str());
    config.erase("port");  // the harness picks a free one
    return config;
}

}  // namespace

TEST(DefaultWorldE2E, ClientJoinsSpawnsAndChatsOnTheGeneratedWorld) {
    const std::string mapgen = TESSARK_MAPGEN_BIN;
    if (mapgen.empty()) GTEST_SKIP() << "tessark-mapgen not built";
    ServerProcess server(sample_config());
    // The map has to exist before the server starts. The && keeps the generator from writing
    // elsewhere when the directory cannot be entered, and the quotes keep paths with spaces whole.
    const std::string cmd = "cd '" + server.dir() + "' && '" + mapgen + "' --output default > /dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.wait_for_output("Server started", 30s)) << server.output() << server.errors();

    TestClient client;
    ASSERT_TRUE(client.connect(server.port()));
    TestClient::JoinOptions options;
    options.name = "Newcomer";
    options.team = 0;
    options.timeout = 30s;
    TestClient::JoinResult join = client.complete_join(options);
    ASSERT_TRUE(join.ok) << join.error;
    ASSERT_TRUE(join.map.has_value());
    EXPECT_EQ(join.state.team1_name[0], 'B');

    // The welcome texts of the sample settings, then the spawn.
    auto welcome = client.wait_for(pkt::ID_CHAT_MESSAGE, 5s);
    ASSERT_TRUE(welcome.has_value());
    EXPECT_NE(decode_packet<pkt::ChatMessage>(welcome->bytes).text.value.find("Welcome to Tessark!"),
              std::string::npos);
    auto created = client.wait_for(pkt::ID_CREATE_PLAYER, 5s);
    ASSERT_TRUE(created.has_value());
    auto me = decode_packet<pkt::CreatePlayer>(created->bytes);
    EXPECT_EQ(me.player_id, join.player_id);
    EXPECT_EQ(me.name.value, "Newcomer");
    // Standing on the ground of the downloaded world.
    const int x = int(me.position.x), y = int(me.position.y);
    // The column has to be on the map before its height is looked up. The cast drops the fraction:
    // x 100.5 is column 100.
    ASSERT_TRUE(join.map->in_bounds(x, y, 0));
    // Heights count downward, so a standing player has a smaller z than the ground: a top at 60
    // gives 57.64.
    EXPECT_FLOAT_EQ(me.position.z, float(map_top_z(*join.map, x, y)) - 2.36f);

    // Drops what has arrived so far, such as further welcome texts, which the wait below could
    // take for the relayed chat.
    client.clear_received();
    // The closing NUL is sent as part of the text and has to come back with it; a plain literal
    // would lose it. The log line shows the text without it.
    ASSERT_TRUE(client.send(pkt::ChatMessage{join.player_id, 0, {std::string("gl hf") + '\0'}}));
    auto chat = client.wait_for(pkt::ID_CHAT_MESSAGE, 5s);
    ASSERT_TRUE(chat.has_value());
    auto relayed = decode_packet<pkt::ChatMessage>(chat->bytes);
    EXPECT_EQ(relayed.player_id, join.player_id);
    EXPECT_EQ(relayed.text.value, std::string("gl hf") + '\0');
    ASSERT_TRUE(server.wait_for_output("Player Newcomer (#0) (Global) said: gl hf", 5s)) << server.output();

    client.disconnect();
    EXPECT_EQ(server.stop(), 0) << server.errors();
}
