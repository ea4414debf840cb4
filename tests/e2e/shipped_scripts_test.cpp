// The scripts shipped in dist/scripts, each run by the real program with real
// clients: a kick vote that fails and one that passes, a map vote, a refused
// team change, protected and unprotected hits, a deathmatch to its end.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/packets.h"
#include "server_process.h"
#include "test_client.h"

using namespace std::chrono_literals;

namespace {

std::string shipped(const std::string& name) {
    std::ifstream in(std::string(TESSARK_SOURCE_DIR) + "/dist/scripts/" + name + ".lua", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A command that answers everyone: sent after a packet by the same client, its
// answer reaches every client after whatever that packet made the server send.
const char* const FENCE = R"(
    tessark.command{name = "/fence", run = function() tessark.broadcast("fence") end}
    tessark.command{name = "/endmatch", run = function() tessark.end_match() end}
)";

// A server with the shipped script (and the fence) enabled with its settings.
std::unique_ptr<ServerProcess> start_with(const std::string& name, nlohmann::ordered_json settings,
                                          std::vector<std::string> maps = {"default"}) {
    auto config = ServerProcess::minimal_config();
    config["map"] = maps;
    config["scripts"] = nlohmann::ordered_json::object();
    config["scripts"][name] = settings;
    config["scripts"]["fence"] = nlohmann::ordered_json::object();
    auto server = std::make_unique<ServerProcess>(config);
    for (const std::string& map : maps) {
        ServerProcess::FlatMap flat;
        flat.name = map;
        server->write_flat_map(flat);
    }
    server->write_file("scripts/" + name + ".lua", shipped(name));
    server->write_file("scripts/fence.lua", FENCE);
    EXPECT_TRUE(server->start());
    EXPECT_TRUE(server->wait_for_output("Server started", 20s)) << server->output() << server->errors();
    EXPECT_NE(server->output().find("Script " + name + " loaded"), std::string::npos) << server->output();
    return server;
}

// Every client of the test, so that while one waits the others keep
// answering the server (a connection left unserviced for seconds times out).
std::vector<TestClient*>& clients() {
    static std::vector<TestClient*> all;
    return all;
}

// The next packet of this id that `client` gets within the timeout, the
// other clients serviced meanwhile.
std::optional<TestClient::Received> next_packet(TestClient& client, uint8_t id, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto r = client.wait_for(id, 20ms)) return r;
        for (TestClient* other : clients())
            if (other != &client) other->service(0);
    }
    return std::nullopt;
}

// Services every client for a while: the pace of a person or of a weapon.
void pump(std::chrono::milliseconds span) {
    const auto deadline = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < deadline) {
        for (TestClient* c : clients()) c->service(0);
        std::this_thread::sleep_for(10ms);
    }
}

struct Player {
    explicit Player(const char* ip = nullptr) : client(ip) { clients().push_back(&client); }
    ~Player() { std::erase(clients(), &client); }
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;
    TestClient client;
    uint8_t id = 0;
    std::chrono::steady_clock::time_point last_line{};
    bool join(uint16_t port, const std::string& name, uint8_t team) {
        if (!client.connect(port)) return false;
        TestClient::JoinOptions options;
        options.map_x = options.map_y = options.map_z = 64;
        options.name = name;
        options.team = team;
        auto result = client.complete_join(options);
        id = result.player_id;
        return result.ok;
    }
    // A chat line at a person's pace: the server drops lines that come too fast.
    void say(const std::string& text) {
        const auto since = std::chrono::steady_clock::now() - last_line;
        if (since < 700ms) pump(std::chrono::duration_cast<std::chrono::milliseconds>(700ms - since));
        last_line = std::chrono::steady_clock::now();
        client.send(pkt::ChatMessage{id, 0, {text + '\0'}});
    }
    // The system messages up to and including the first holding `text`; empty when it never came.
    std::vector<std::string> until(const std::string& text) {
        std::vector<std::string> seen;
        for (int i = 0; i < 200; ++i) {
            auto r = next_packet(client, pkt::ID_CHAT_MESSAGE, 10s);
            if (!r) break;
            auto m = decode_packet<pkt::ChatMessage>(r->bytes);
            if (m.chat_type != 2) continue;
            seen.push_back(m.text.value);
            if (m.text.value.find(text) != std::string::npos) return seen;
        }
        return {};
    }
    std::string wait_text(const std::string& text) {
        auto seen = until(text);
        return seen.empty() ? std::string() : seen.back();
    }
};

std::optional<pkt::CreatePlayer> spawn_of(TestClient& client, uint8_t id) {
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto created = next_packet(client, pkt::ID_CREATE_PLAYER, 200ms);
        if (!created) continue;
        auto c = decode_packet<pkt::CreatePlayer>(created->bytes);
        if (c.player_id == id) return c;
    }
    return std::nullopt;
}

// The map the server's last world reset selected.
std::string selected_map(const ServerProcess& server) {
    const std::string text = ServerProcess::strip_colors(server.output());
    const std::string lead = "Selecting ";
    const size_t at = text.rfind(lead);
    if (at == std::string::npos) return "";
    return text.substr(at + lead.size(), text.find(" as map", at) - at - lead.size());
}

TEST(ShippedScripts, AKickVoteFailsOnANoThenPassesAndBansTheTarget) {
    auto server = start_with("votekick", {{"seconds", 60}, {"cooldown", 0}, {"ban_minutes", 5}});
    Player ann, bob, cat("127.0.0.3");
    ASSERT_TRUE(ann.join(server->port(), "Ann", 0));
    ASSERT_TRUE(bob.join(server->port(), "Bob", 1));
    ASSERT_TRUE(cat.join(server->port(), "Cat", 1));

    // Ann and Bob vote, Cat is the target: one no of two leaves no majority.
    ann.say("/votekick cat camping the base");
    EXPECT_EQ(bob.wait_text("started a vote"),
              "Ann started a vote to kick Cat: camping the base. Say /y or /n within 60 s");
    cat.say("/y");
    EXPECT_EQ(cat.wait_text("cannot vote"), "You cannot vote on your own kick");
    bob.say("/n");
    EXPECT_EQ(ann.wait_text("Vote failed"), "Vote failed: Cat stays (1 against)");

    bob.say("/votekick #" + std::to_string(cat.id) + " griefing");
    EXPECT_NE(ann.wait_text("started a vote"), "");
    ann.say("/y");
    EXPECT_EQ(bob.wait_text("Vote passed"), "Vote passed: Cat is kicked (2 of 2)");
    EXPECT_TRUE(cat.client.wait_disconnect(10s).has_value());
    std::erase(clients(), &cat.client);
    ASSERT_TRUE(server->wait_for_output("IP 127.0.0.3 has been", 10s)) << server->output();

    // The ban holds: the address is turned away when it comes back.
    TestClient again("127.0.0.3");
    if (again.connect(server->port())) {
        EXPECT_TRUE(again.wait_disconnect(10s).has_value());
    }
    auto bans = server->read_file("Bans.json");
    ASSERT_TRUE(bans.has_value());
    EXPECT_NE(bans->find("127.0.0.3"), std::string::npos) << *bans;
    EXPECT_NE(bans->find("Voted off: griefing"), std::string::npos) << *bans;
}

TEST(ShippedScripts, AMapVoteNamesTheNextMap) {
    auto server = start_with("votemap", {{"seconds", 1}, {"choices", 3}}, {"default", "second", "third"});
    // The choices are the other maps, in the list's order from the one after the current.
    const std::vector<std::string> maps{"default", "second", "third"};
    const std::string current = selected_map(*server);
    size_t at = 0;
    while (at < maps.size() && maps[at] != current) ++at;
    ASSERT_LT(at, maps.size()) << server->output();
    const std::string first = maps[(at + 1) % 3], second = maps[(at + 2) % 3];

    Player ann;
    ASSERT_TRUE(ann.join(server->port(), "Ann", 0));
    ann.say("/votemap");
    EXPECT_EQ(ann.wait_text("Vote for the next map"),
              "Vote for the next map with /vote N within 1 s: 1) " + first + "  2) " + second);
    ann.say("/vote 2");
    EXPECT_EQ(ann.wait_text("voted for"), "Ann voted for " + second + " (1)");
    EXPECT_EQ(ann.wait_text("Map vote over"), "Map vote over: the next map is " + second + " (1 votes)");
    ann.say("/endmatch");
    EXPECT_TRUE(server->wait_for_output_count("as map", 2, 20s)) << server->output();
    EXPECT_EQ(selected_map(*server), second);
}

TEST(ShippedScripts, BalanceMovesAJoinAndRefusesATeamChange) {
    auto server = start_with("balance", {{"max_difference", 1}});
    Player ann, bob;
    ASSERT_TRUE(ann.join(server->port(), "Ann", 0));
    ASSERT_TRUE(bob.join(server->port(), "Bob", 0));
    auto bob_spawn = spawn_of(bob.client, bob.id);
    ASSERT_TRUE(bob_spawn.has_value());
    EXPECT_EQ(bob_spawn->team, 1);
    EXPECT_NE(bob.wait_text("Teams are uneven"), "");

    bob.client.send(pkt::ChangeTeam{bob.id, 0});
    EXPECT_NE(bob.wait_text("Team change refused").find("(at most 1 more allowed)"), std::string::npos);
    // A change that keeps the teams even goes ahead: to the spectators.
    bob.client.clear_received();
    bob.client.send(pkt::ChangeTeam{bob.id, 255});
    auto killed = next_packet(bob.client, pkt::ID_KILL_ACTION, 10s);
    ASSERT_TRUE(killed.has_value()) << server->output();
    EXPECT_EQ(decode_packet<pkt::KillAction>(killed->bytes).victim_id, bob.id);
}

// Aims at the target and reports a torso hit; a rifle hits once a shot, so
// shots come at a rifle's pace.
void shoot(Player& shooter, const Vector3f& from, const Vector3f& to, uint8_t target, uint8_t hit_type = 0) {
    const Vector3f d{to.x - from.x, to.y - from.y, to.z - from.z};
    const float length = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
    shooter.client.send(pkt::OrientationData{.forward = {d.x / length, d.y / length, d.z / length}});
    shooter.client.send(pkt::PositionData{.position = from});
    pump(600ms);
    shooter.client.send(pkt::WeaponInput{.player_id = shooter.id, .fire = 0});
    shooter.client.send(pkt::WeaponInput{.player_id = shooter.id, .fire = 1});
    shooter.client.send(pkt::HitPacket{.target_id = target, .hit_type = hit_type});
    shooter.client.send(pkt::WeaponInput{.player_id = shooter.id, .fire = 0});  // held, it would empty the clip
}

// Whether `victim` was told of a health change before the fence that
// `shooter` sent after its hit.
bool hurt_before_fence(Player& shooter, Player& victim) {
    victim.client.clear_received();
    shooter.say("/fence");
    EXPECT_NE(victim.wait_text("fence"), "");
    return victim.client.count(pkt::ID_SET_HEALTH) != 0;
}

TEST(ShippedScripts, SpawnProtectionSparesFreshSpawnsUntilTheyHitBack) {
    auto server = start_with("spawnprotect", {{"seconds", 600}});
    Player ann, bob;
    ASSERT_TRUE(ann.join(server->port(), "Ann", 0));
    ASSERT_TRUE(bob.join(server->port(), "Bob", 1));
    auto a = spawn_of(ann.client, ann.id), b = spawn_of(ann.client, bob.id);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(spawn_of(bob.client, bob.id));

    shoot(ann, a->position, b->position, bob.id);  // Bob is protected; Ann's own protection ends
    EXPECT_FALSE(hurt_before_fence(ann, bob));
    shoot(bob, b->position, a->position, ann.id);  // Ann is no longer protected, Bob's ends
    EXPECT_TRUE(hurt_before_fence(bob, ann));
    shoot(ann, a->position, b->position, bob.id);
    EXPECT_TRUE(hurt_before_fence(ann, bob));
}

TEST(ShippedScripts, ADeathmatchEndsAtItsScoreLimit) {
    auto server = start_with("tdm", {{"score_limit", 2}});
    Player ann, bob;
    ASSERT_TRUE(ann.join(server->port(), "Ann", 0));
    ASSERT_TRUE(bob.join(server->port(), "Bob", 1));
    auto a = spawn_of(ann.client, ann.id), b = spawn_of(ann.client, bob.id);
    ASSERT_TRUE(a && b);

    shoot(ann, a->position, b->position, bob.id, 1);  // a head shot kills at once
    EXPECT_NE(ann.wait_text("(first to 2)"), "");
    auto again = spawn_of(ann.client, bob.id);  // after the respawn delay
    ASSERT_TRUE(again.has_value()) << server->output();
    shoot(ann, a->position, again->position, bob.id, 1);
    EXPECT_EQ(bob.wait_text("wins the deathmatch"), "Blue wins the deathmatch, 2 to 0");
    EXPECT_TRUE(server->wait_for_output_count("as map", 2, 20s)) << server->output();
}

}  // namespace
