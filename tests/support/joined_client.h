// One test client in the game on a real server: it connects, downloads the
// map, asks to join and waits for its own spawn.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "protocol/codec.h"
#include "protocol/packets.h"
#include "server_process.h"
#include "test_client.h"

// A client in the game: its connection, its id and where it spawned.
struct Joined {
    std::unique_ptr<TestClient> client = std::make_unique<TestClient>();
    TestClient::JoinResult join;
    uint8_t id = 0;
    Vector3f at;
    TestClient& operator*() { return *client; }
    TestClient* operator->() { return client.get(); }
};

// Joins `name` to `team` on a server whose world is `map_size` on each side;
// a join or spawn that does not come is a test failure.
inline Joined join_game(ServerProcess& server, const std::string& name, uint8_t team, uint16_t map_size) {
    using namespace std::chrono_literals;
    Joined j;
    EXPECT_TRUE(j->connect(server.port()));
    TestClient::JoinOptions o;
    o.name = name;
    o.team = team;
    o.map_x = o.map_y = o.map_z = map_size;
    j.join = j->complete_join(o);
    EXPECT_TRUE(j.join.ok) << j.join.error;
    j.id = j.join.player_id;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (int i = 0; i < 100 && std::chrono::steady_clock::now() < deadline; ++i) {
        auto created = j->wait_for(pkt::ID_CREATE_PLAYER, 500ms);
        if (!created) continue;
        auto c = decode_packet<pkt::CreatePlayer>(created->bytes);
        if (c.player_id != j.id) continue;
        j.at = c.position;
        return j;
    }
    ADD_FAILURE() << name << " did not spawn\n" << server.output();
    return j;
}
