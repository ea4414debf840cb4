// A script of the run folder in the real program: enabled by config.json,
// loaded at start-up, its command answered over the wire.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "server_process.h"
#include "test_client.h"

using namespace std::chrono_literals;

// The reply checks two paths at once: "Hi" travels from the config into the script's settings, and
// "Tester" from the join options into player.name, so "Hi Tester" needs both.
TEST(ScriptingE2E, AScriptOfTheRunFolderAnswersItsCommand) {
    auto config = ServerProcess::minimal_config();
    // The key hello matches the file name scripts/hello.lua below; the object under it is what the
    // script reads as settings.
    config["scripts"] = {{"hello", {{"word", "Hi"}}}};
    ServerProcess server(config);
    server.write_flat_map();
    server.write_file("scripts/hello.lua", R"(
        tessark.command{name = "/hello", help = "Says hello", run = function(player)
            tessark.reply(player, settings.word .. " " .. player.name)
        end}
    )");
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.wait_for_output("Server started", 20s)) << server.output() << server.errors();
    EXPECT_NE(server.output().find("Script hello loaded"), std::string::npos) << server.output();

    TestClient client;
    ASSERT_TRUE(client.connect(server.port()));
    TestClient::JoinOptions options;
    options.map_x = options.map_y = options.map_z = 64;
    options.name = "Tester";
    auto join = client.complete_join(options);
    ASSERT_TRUE(join.ok) << join.error;
    // Drops what arrived during the join, so an earlier system message cannot be taken for the
    // command's answer.
    client.clear_received();
    ASSERT_TRUE(client.send(pkt::ChatMessage{join.player_id, 0, {std::string("/hello") + '\0'}}));
    EXPECT_EQ(next_system_text(client), "Hi Tester");
}
