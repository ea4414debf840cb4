// Joining the running server with real clients: the packet order, the map
// as downloaded, the roster of a second joiner, chat relay and the version check.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "log_lines.h"
#include "server_process.h"
#include "test_client.h"
#include "world/map.h"

using namespace std::chrono_literals;

namespace {

const std::string STARTED = piped("\e[0;32mSTATUS: Server started\e[0;37m\n");
constexpr uint16_t SIZE = 64;

// A world with uneven ground, colours that vary cell by cell, overhangs and a
// cave, so the transfer has more than one kind of column to get right.
Map varied_world() {
    Map m;
    m.size_x = m.size_y = m.size_z = SIZE;
    m.blocks.assign(size_t(SIZE) * SIZE * SIZE, BLOCK_REMOVED);
    // The fixed seed makes each call return the same world. The first test relies on this when it
    // builds the map again to compare it, so the number and order of gen() calls must not depend
    // on anything that changes between calls.
    std::mt19937 gen(11);
    for (int x = 0; x < SIZE; ++x)
        for (int y = 0; y < SIZE; ++y) {
            uint32_t* col = m.column(x, y);
            // Gives 30 to 49. The floating cell five above it is then at 25 to 44, with four empty
            // cells beneath it. The cave at 52 to 55 starts below the lowest possible top, so at
            // least three solid cells (49, 50, 51) roof it.
            const int top = 30 + int(gen() % 20);
            for (int z = top; z < SIZE; ++z) col[z] = BLOCK_SOLID_BIT | (gen() & 0xFFFFFF);
            if ((x + y) % 7 == 0) col[top - 5] = BLOCK_SOLID_BIT | 0x00FF00;  // a floating cell
            if (x > 20 && x < 30 && y > 20 && y < 30)
                for (int z = 52; z < 56; ++z) col[z] = BLOCK_REMOVED;  // a cave
        }
    return m;
}

std::vector<uint8_t> ids_of(const std::vector<TestClient::Received>& packets) {
    std::vector<uint8_t> out;
    for (auto& p : packets) out.push_back(p.id());
    return out;
}

class Join : public ::testing::Test {
  protected:
    void start(nlohmann::ordered_json config = ServerProcess::minimal_config()) {
        server = std::make_unique<ServerProcess>(config);
        server->write_flat_map(ServerProcess::FlatMap{.size_x = SIZE, .size_y = SIZE, .size_z = SIZE});
        Map m = varied_world();
        std::vector<uint8_t> vxl = map_write_vxl(m);
        // Written after the flat map so that the varied terrain is what default.vxl holds when the
        // server starts.
        server->write_file("default.vxl", std::string(vxl.begin(), vxl.end()));
        ASSERT_TRUE(server->start());
        ASSERT_TRUE(server->wait_for_output(STARTED, 20s)) << server->output() << server->errors();
    }
    void TearDown() override {
        // The pointer is null in a test that never called start(), and a server that has already
        // ended is not stopped again.
        if (server && server->running()) {
            EXPECT_EQ(server->stop(), 0) << server->errors();
        }
    }
    TestClient::JoinOptions options(const std::string& name, uint8_t team) {
        TestClient::JoinOptions o;
        o.name = name;
        o.team = team;
        o.map_x = o.map_y = o.map_z = SIZE;
        return o;
    }
    // Joins and waits until the server has spawned the player.
    TestClient::JoinResult join(TestClient& c, const std::string& name, uint8_t team) {
        // These are EXPECT checks because the fatal ASSERT forms cannot be used in a function that
        // returns a value; callers look at r.ok themselves.
        EXPECT_TRUE(c.connect(server->port()));
        auto r = c.complete_join(options(name, team));
        EXPECT_TRUE(r.ok) << r.error;
        EXPECT_TRUE(
            server->wait_for_output("Player " + name + " (#" + std::to_string(r.player_id) + ") spawning at", 5s))
            << server->output();
        return r;
    }

    std::unique_ptr<ServerProcess> server;
};

}  // namespace

TEST_F(Join, OneClientGetsThePacketsInOrderAndTheExactMap) {
    start();
    TestClient c;
    auto r = join(c, "First", 0);
    ASSERT_TRUE(r.ok);
    ASSERT_TRUE(c.wait_for(pkt::ID_CREATE_PLAYER, 3s));

    std::vector<uint8_t> ids = ids_of(c.received());
    ids.erase(std::remove(ids.begin(), ids.end(), uint8_t(pkt::ID_WORLD_UPDATE)), ids.end());
    std::vector<uint8_t> expected{pkt::ID_MAP_START};
    expected.insert(expected.end(), r.chunk_count, pkt::ID_MAP_CHUNK);
    for (uint8_t id :
         {pkt::ID_VERSION_REQUEST, pkt::ID_STATE_DATA, pkt::ID_MOVE_OBJECT, pkt::ID_MOVE_OBJECT, pkt::ID_CREATE_PLAYER})
        expected.push_back(id);
    EXPECT_EQ(ids, expected);
    for (auto& p : c.received()) {
        if (p.id() != pkt::ID_WORLD_UPDATE) {
            EXPECT_TRUE(p.reliable) << int(p.id());
        }
    }

    // Every chunk but the last is full.
    size_t chunk = 0;
    for (auto& p : c.received()) {
        if (p.id() != pkt::ID_MAP_CHUNK) continue;
        if (++chunk < r.chunk_count) {
            EXPECT_EQ(p.bytes.size(), 8193u);
        }
    }

    const Map sent = varied_world();
    ASSERT_TRUE(r.map.has_value());
    const Map& got = *r.map;
    size_t solid_mismatch = 0, colour_mismatch = 0;
    for (int x = 0; x < SIZE; ++x)
        for (int y = 0; y < SIZE; ++y)
            for (int z = 0; z < SIZE; ++z) {
                const bool solid = map_is_solid(sent, x, y, z);
                solid_mismatch += solid != map_is_solid(got, x, y, z);
                if (solid && map_is_surface(sent, x, y, z))
                    colour_mismatch += map_get_color(sent, x, y, z) != map_get_color(got, x, y, z);
            }
    EXPECT_EQ(solid_mismatch, 0u);
    EXPECT_EQ(colour_mismatch, 0u);

    pkt::CreatePlayer create;
    for (auto& p : c.received())
        if (p.id() == pkt::ID_CREATE_PLAYER) create = decode_packet<pkt::CreatePlayer>(p.bytes);
    EXPECT_EQ(create.player_id, r.player_id);
    EXPECT_EQ(create.name.value, "First");
    EXPECT_EQ(create.team, 0);

    const std::string out = server->output();
    size_t at = 0;
    for (const char* line : {"INFO: Sending map info to Limbo (#0)", "INFO: Sending map chunks to Limbo (#0)",
                             "INFO: Finished sending map chunks to Limbo (#0)", "INFO: Sending state to Limbo (#0)",
                             "INFO: Player First (127.0.0.1, #0) joined Blue", "INFO: Player First (#0) spawning at"}) {
        size_t found = out.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << out;
        at = found;
    }
}

TEST_F(Join, SecondClientLearnsOfTheFirstAndBothSeeItSpawn) {
    start();
    TestClient a, b;
    auto ra = join(a, "Alpha", 0);
    auto rb = join(b, "Bravo", 1);
    ASSERT_TRUE(ra.ok && rb.ok);
    EXPECT_NE(ra.player_id, rb.player_id);

    auto existing = b.wait_for(pkt::ID_EXISTING_PLAYER, 1s);
    ASSERT_TRUE(existing);
    auto e = decode_packet<pkt::ExistingPlayer>(existing->bytes);
    EXPECT_EQ(e.player_id, ra.player_id);
    EXPECT_EQ(e.team, 0);
    EXPECT_EQ(e.name.value, "Alpha");
    EXPECT_EQ(b.count(pkt::ID_EXISTING_PLAYER), 1u);

    for (TestClient* c : {&a, &b}) {
        bool seen = false;
        for (int i = 0; i < 50 && !seen; ++i) {
            c->service(20);
            for (auto& p : c->received())
                if (p.id() == pkt::ID_CREATE_PLAYER &&
                    decode_packet<pkt::CreatePlayer>(p.bytes).player_id == rb.player_id)
                    seen = true;
        }
        EXPECT_TRUE(seen);
    }
}

TEST_F(Join, ChatIsRelayedByTypeWithItsTerminator) {
    start();
    TestClient a, b, c;
    auto ra = join(a, "Ann", 0);
    join(b, "Ben", 0);
    join(c, "Cid", 1);
    for (TestClient* cl : {&a, &b, &c}) {
        cl->service(50);
        // Drops what the joins brought, so the checks below see just the traffic that follows.
        cl->clear_received();
    }

    auto chats = [](TestClient& cl, uint8_t type) {
        std::vector<std::vector<uint8_t>> out;
        for (auto& p : cl.received())
            if (p.id() == pkt::ID_CHAT_MESSAGE && p.bytes.size() >= 3 && p.bytes[2] == type) out.push_back(p.bytes);
        return out;
    };
    auto line = [&](uint8_t type, const std::string& text) {
        std::vector<uint8_t> bytes{pkt::ID_CHAT_MESSAGE, ra.player_id, type};
        bytes.insert(bytes.end(), text.begin(), text.end());
        return bytes;
    };
    // The expected result is exactly one message, equal to the sent bytes plus one zero, so a
    // duplicate or a missing terminator fails the comparison.
    auto expect_line = [&](uint8_t type, const std::string& text) {
        auto b2 = line(type, text);
        b2.push_back(0);
        return std::vector<std::vector<uint8_t>>{b2};
    };
    auto pump = [&] {
        for (int i = 0; i < 10; ++i)
            for (TestClient* cl : {&a, &b, &c}) cl->service(10);
    };

    a.send_bytes(line(0, "hello everyone"));  // sent without a terminator: one is added
    ASSERT_TRUE(server->wait_for_output("Player Ann (#0) (Global) said: hello everyone", 3s));
    pump();
    for (TestClient* cl : {&a, &b, &c}) EXPECT_EQ(chats(*cl, 0), expect_line(0, "hello everyone"));

    std::this_thread::sleep_for(450ms);  // past the pace limit
    auto team = line(1, "flank");
    // This line already ends in a zero, and the expected form still has one: the server must not
    // add a second.
    team.push_back(0);
    a.send_bytes(team);
    ASSERT_TRUE(server->wait_for_output("(Team) said: flank", 3s));
    pump();
    EXPECT_EQ(chats(a, 1), expect_line(1, "flank"));
    EXPECT_EQ(chats(b, 1), expect_line(1, "flank"));
    // Cid is on team 1, so a team line from team 0 must not reach that client.
    EXPECT_TRUE(chats(c, 1).empty());

    std::this_thread::sleep_for(450ms);
    a.send_bytes(line(2, "fake system"));
    ASSERT_TRUE(server->wait_for_output("(System) said: fake system", 3s));
    pump();
    // The server logs the line but must not pass it on. Other messages of type 2 may be present,
    // so the text is searched for instead of expecting none.
    for (TestClient* cl : {&a, &b, &c})
        for (auto& p : chats(*cl, 2)) EXPECT_EQ(std::string(p.begin(), p.end()).find("fake system"), std::string::npos);
}

TEST_F(Join, RefusedClientVersionIsDisconnectedWithReason10) {
    start();
    TestClient c;
    ASSERT_TRUE(c.connect(server->port()));
    auto o = options("Old", 0);
    o.client_id = 'o';
    o.version = {0, 1, 4};
    c.complete_join(o);  // may or may not get as far as the state before the refusal lands
    EXPECT_EQ(c.wait_disconnect(5s), std::optional<uint32_t>(10));

    TestClient ok;
    ASSERT_TRUE(ok.connect(server->port()));
    auto o2 = options("Fine", 0);
    o2.client_id = 'o';
    o2.version = {0, 1, 5};
    auto r = ok.complete_join(o2);
    EXPECT_TRUE(r.ok) << r.error;
    // The accepted client differs from the refused one by a single step, 0.1.5 against 0.1.4 with
    // the same client id. It must also stay connected for a while, since a refusal could land
    // after the join completes.
    EXPECT_FALSE(ok.wait_disconnect(500ms).has_value());
}
