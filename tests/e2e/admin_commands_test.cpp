// Staff commands against the real program: a logged-in player and the console
// act on other connected clients.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "protocol/codec.h"
#include "protocol/packets.h"
#include "server_process.h"
#include "test_client.h"

using namespace std::chrono_literals;

namespace {

// Reads system messages until one equals `text`; false when none does in time.
bool receives_text(TestClient& client, const std::string& text) {
    // Each wait lasts at most 500 ms and the whole search about 10 s, so a steady flow of other
    // messages cannot keep the loop going.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto r = client.wait_for(pkt::ID_CHAT_MESSAGE, 500ms);
        if (!r) continue;
        auto m = decode_packet<pkt::ChatMessage>(r->bytes);
        // The type is checked too: a chat line sent by say() has type 0 and would not count, even
        // with the same text.
        if (m.chat_type == 2 && m.text.value == text) return true;
    }
    return false;
}

// The position the client was created at, once the server has spawned it.
std::optional<Vector3f> own_spawn(TestClient& client, uint8_t id) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto r = client.wait_for(pkt::ID_CREATE_PLAYER, 500ms);
        if (!r) continue;
        auto c = decode_packet<pkt::CreatePlayer>(r->bytes);
        // Players are announced to each other with the same packet, so one with another id is
        // passed over.
        if (c.player_id == id) return c.position;
    }
    return std::nullopt;
}

// A failed ASSERT leaves just this helper, not the test that called it; the test then fails at the
// reply it waits for.
void say(TestClient& client, uint8_t id, const std::string& text) {
    // Adding the character '\0' makes the terminator part of the string's length, so it is sent
    // along with the text.
    ASSERT_TRUE(client.send(pkt::ChatMessage{id, 0, {text + '\0'}}));
}

TestClient::JoinOptions join_as(const std::string& name, uint8_t team) {
    TestClient::JoinOptions o;
    o.map_x = o.map_y = o.map_z = 64;
    o.name = name;
    o.team = team;
    return o;
}

}  // namespace

// One session whose steps build on each other: the login gives the admin its rights, the kick
// removes Carl, and the later steps use only the two clients that are left.
TEST(AdminCommandsE2E, StaffAndConsoleActOnOtherClients) {
    auto config = ServerProcess::minimal_config();
    config["admin_password"] = "Open-Up-7";
    ServerProcess server(config);
    // The map has to exist before the start, as the server loads its first world then.
    server.write_flat_map();
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.wait_for_output("Server started", 20s)) << server.output() << server.errors();

    TestClient admin, bob, carl;
    ASSERT_TRUE(admin.connect(server.port()));
    auto a = admin.complete_join(join_as("Admin", 0));
    ASSERT_TRUE(a.ok) << a.error;
    ASSERT_TRUE(bob.connect(server.port()));
    auto b = bob.complete_join(join_as("Bob", 1));
    ASSERT_TRUE(b.ok) << b.error;
    ASSERT_TRUE(carl.connect(server.port()));
    auto c = carl.complete_join(join_as("Carl", 0));
    ASSERT_TRUE(c.ok) << c.error;
    // Kept as the reference point for the teleport below. Waiting for the other two spawns as well
    // makes sure that the commands meet players who are already in the world.
    const std::optional<Vector3f> admin_at = own_spawn(admin, a.player_id);
    ASSERT_TRUE(admin_at.has_value()) << server.output();
    ASSERT_TRUE(own_spawn(bob, b.player_id).has_value());
    ASSERT_TRUE(own_spawn(carl, c.player_id).has_value());
    // Commands name a player by id in this form, for example #1 for id 1.
    const std::string bob_ref = "#" + std::to_string(b.player_id);

    say(admin, a.player_id, "/login admin Open-Up-7");
    // The staff commands are sent only after this reply, so none can run before the login has
    // taken effect.
    ASSERT_TRUE(receives_text(admin, "You logged in as admin")) << server.output();

    say(admin, a.player_id, "/mute " + bob_ref);
    EXPECT_TRUE(receives_text(admin, "Bob has been muted"));
    EXPECT_TRUE(receives_text(bob, "Bob has been muted"));

    // Bob is brought to the admin.
    say(admin, a.player_id, "/tp " + bob_ref + " #" + std::to_string(a.player_id));
    auto moved = bob.wait_for(pkt::ID_POSITION_DATA, 10s);
    ASSERT_TRUE(moved.has_value());
    const Vector3f to = decode_packet<pkt::PositionData>(moved->bytes).position;
    // The target is half a block less than the admin's spawn on both axes: a spawn at x = 20.5
    // gives 20.0. For z it is enough that the value is smaller.
    EXPECT_FLOAT_EQ(to.x, admin_at->x - 0.5f);
    EXPECT_FLOAT_EQ(to.y, admin_at->y - 0.5f);
    EXPECT_LT(to.z, admin_at->z);

    say(admin, a.player_id, "/kick #" + std::to_string(c.player_id));
    // Comparing with a filled optional makes a missing disconnect fail just as another reason
    // does.
    EXPECT_EQ(carl.wait_disconnect(10s), std::optional<uint32_t>(REASON_KICKED));
    EXPECT_TRUE(receives_text(admin, "Player Carl (#" + std::to_string(c.player_id) + ") has been kicked"));

    // From here commands come from the console, each ended by a newline. The result is expected
    // both at a client and as an INFO line in the output.
    ASSERT_TRUE(server.send_input("/tb\n"));
    EXPECT_TRUE(receives_text(bob, "Building has been disabled"));
    EXPECT_TRUE(server.wait_for_output("INFO: Building has been disabled", 10s)) << server.output();

    // The percent signs must arrive unchanged; text used as a format string would have %s and %n
    // read arguments that are not there.
    ASSERT_TRUE(server.send_input("/say Hello %s %n 100%\n"));
    EXPECT_TRUE(receives_text(admin, "Hello %s %n 100%"));
    EXPECT_TRUE(receives_text(bob, "Hello %s %n 100%"));

    // Drops what came in earlier, so that the kill packet read below belongs to this command.
    admin.clear_received();
    ASSERT_TRUE(server.send_input("/kill " + bob_ref + "\n"));
    EXPECT_TRUE(server.wait_for_output("INFO: Killing player " + bob_ref + "...", 10s)) << server.output();
    auto killed = admin.wait_for(pkt::ID_KILL_ACTION, 10s);
    ASSERT_TRUE(killed.has_value());
    EXPECT_EQ(decode_packet<pkt::KillAction>(killed->bytes).victim_id, b.player_id);

    // Everyone still connected is sent the next map and can join it.
    admin.clear_received();
    // Both clients start the second join with nothing left over from the first world.
    bob.clear_received();
    ASSERT_TRUE(server.send_input("/reset\n"));
    // The line is logged once for the world at start-up and once for the reset, so the second one
    // shows that the reset has begun.
    ASSERT_TRUE(server.wait_for_output_count("Selecting default as map", 2, 10s)) << server.output();
    auto again_admin = admin.complete_join(join_as("Admin", 0));
    EXPECT_TRUE(again_admin.ok) << again_admin.error;
    auto again_bob = bob.complete_join(join_as("Bob", 1));
    EXPECT_TRUE(again_bob.ok) << again_bob.error;
    // No block was changed in between, so both must receive the same bytes as at the admin's first
    // join.
    EXPECT_EQ(again_admin.vxl, a.vxl);
    EXPECT_EQ(again_bob.vxl, a.vxl);

    admin.disconnect();
    bob.disconnect();
    EXPECT_EQ(server.stop(), 0) << server.errors();
}
