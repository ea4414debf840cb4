// Commands over the wire and at the console of the real program.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "log_lines.h"
#include "server_process.h"
#include "test_client.h"

using namespace std::chrono_literals;

namespace {

// Over chat this line closes the list, at the console it opens it.
constexpr const char* HEADING = "Commands available to you:";

// The terminating zero is added to the string itself and so travels with the text. A failed ASSERT
// here ends only this helper, not the test that called it.
void send_chat(TestClient& client, uint8_t id, const std::string& text) {
    ASSERT_TRUE(client.send(pkt::ChatMessage{id, 0, {text + '\0'}}));
}

}  // namespace

TEST(CommandsE2E, APlayerLogsInOverChatAndAsksForHelp) {
    auto config = ServerProcess::minimal_config();
    config["admin_password"] = "Sesame-42";
    ServerProcess server(config);
    server.write_flat_map();
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.wait_for_output("Server started", 20s)) << server.output() << server.errors();

    TestClient client;
    ASSERT_TRUE(client.connect(server.port()));
    TestClient::JoinOptions options;
    options.map_x = options.map_y = options.map_z = 64;
    options.name = "Staffer";
    auto join = client.complete_join(options);
    ASSERT_TRUE(join.ok) << join.error;
    // Drops what arrived during the join, so that the next system text read is the answer to the
    // login.
    client.clear_received();

    send_chat(client, join.player_id, "/login Admin Sesame-42");
    EXPECT_EQ(next_system_text(client), "You logged in as admin");

    // Staff are not paced, so the next line may follow at once.
    send_chat(client, join.player_id, "/help");
    std::vector<std::string> help;
    // The heading ends the loop. The bound of 43 lies a little above the 40 lines expected, so
    // surplus lines show up in the count below instead of being read without end.
    while (help.size() < 43) {
        auto text = next_system_text(client);
        ASSERT_TRUE(text.has_value()) << help.size();
        help.push_back(*text);
        if (*text == HEADING) break;
    }
    // 39 commands and the heading, which leaves the last command at index 38.
    ASSERT_EQ(help.size(), 40u);  // an admin may run all 39
    EXPECT_EQ(help.front(), "[Command: /wban, Description: Bans specified player for a week]");
    EXPECT_EQ(help[38], "[Command: /admin, Description: Sends a message to all online admins.]");

    send_chat(client, join.player_id, "/ups 30");
    // This being the very next system text also shows that nothing followed the heading.
    EXPECT_EQ(next_system_text(client), "UPS changed to 30.00 successfully");

    // The /help line is logged after the login, so once it is there the login line can be searched
    // for as well.
    ASSERT_TRUE(server.wait_for_output("said: /help", 5s)) << server.output();
    // The colour reset follows directly after the command name: the login is logged without its
    // arguments.
    EXPECT_NE(server.output().find(piped("(Global) said: /login\e[0;37m\n")), std::string::npos) << server.output();
    EXPECT_EQ(server.output().find("Sesame-42"), std::string::npos);
    EXPECT_EQ(server.errors().find("Sesame-42"), std::string::npos);

    client.disconnect();
    EXPECT_EQ(server.stop(), 0) << server.errors();
}

TEST(CommandsE2E, TheConsoleListsAll39WithTheHeadingFirst) {
    ServerProcess server;
    server.write_flat_map();
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.wait_for_output("Server started", 20s)) << server.output() << server.errors();

    ASSERT_TRUE(server.send_input("/HELP\n"));
    // /admin is the last command listed, so the whole list is out before the output is copied.
    ASSERT_TRUE(server.wait_for_output("[Command: /admin, Description:", 10s)) << server.output();
    const std::string out = server.output();
    const size_t heading = out.find(std::string("INFO: ") + HEADING);
    ASSERT_NE(heading, std::string::npos) << out;
    EXPECT_LT(heading, out.find("[Command: /wban,"));
    EXPECT_EQ(server.count_output("INFO: [Command: /"), 39u);
    EXPECT_LT(out.find("[Command: /wban,"), out.find("[Command: /ups,"));
    // The comma keeps /admin from matching the start of /adminmute.
    EXPECT_LT(out.find("[Command: /adminmute,"), out.find("[Command: /admin,"));

    EXPECT_EQ(server.stop(), 0) << server.errors();
}
