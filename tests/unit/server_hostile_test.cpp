// The whole server under hostile clients: peers connect and leave at random
// while they send packets of every id, of any length and content, through the
// connection layer, with loop passes (physics, join steps, world updates, the
// game tick) in between. Under the sanitizers any undefined behaviour fails
// the run; here the records must keep their invariants.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "fixture.h"
#include "protocol/packets.h"
#include "run/connection.h"
#include "run/dispatch.h"
#include "run/loop.h"
#include "world/map.h"

namespace {

std::vector<uint8_t> random_packet(std::mt19937& rng) {
    // Mostly the ids the server handles, sometimes any byte at all.
    static const uint8_t known[] = {0, 1, 3, 4, 5, 6, 7, 8, 9, 10, 13, 14, 17, 28, 29, 30, 34};
    std::vector<uint8_t> bytes;
    if (rng() % 16 == 0) return bytes;  // empty: dispatched as id 0
    bytes.push_back(rng() % 8 ? known[rng() % sizeof known] : uint8_t(rng()));
    const size_t length = rng() % 4 == 0 ? rng() % 3000 : rng() % 40;
    while (bytes.size() < length) bytes.push_back(rng() % 3 ? uint8_t(rng() % 8) : uint8_t(rng()));
    return bytes;
}

TEST(HostileServer, RandomPeersAndPacketsKeepTheRecordsSane) {
    char dir[] = "/tmp/tessark-hostile-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    for (uint32_t seed = 1; seed <= 3; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        TestServer t;
        t.server.bans_path = std::string(dir) + "/Bans.json";
        t.make_flat_map(64, 64, 64, 40);
        t.server.match.spawn_box = {SpawnBox{{2, 2, 0}, {20, 20, 0}}, SpawnBox{{40, 40, 0}, {60, 60, 0}}};
        t.server.config.welcome_messages = {"hello"};
        build_packet_handlers(t.server);

        std::array<ENetPeer, 40> peers{};
        std::array<bool, 40> connected{};
        unsigned spawns = 0;
        for (size_t i = 0; i < peers.size(); ++i) peers[i].address.host = 0x0100007f + uint32_t(i << 24);

        for (int step = 0; step < 6000; ++step) {
            const size_t i = rng() % peers.size();
            ENetPeer* peer = &peers[i];
            const uint32_t roll = rng() % 100;
            if (!connected[i] && roll < 30) {
                peer->data = nullptr;
                handle_connect(t.server, peer, rng() % 10 ? 3 : rng());
                connected[i] = player_of_peer(t.server, peer) != nullptr;
            } else if (connected[i] && roll < 3) {
                handle_disconnect(t.server, peer);
                connected[i] = false;
            } else if (connected[i] || roll == 99) {
                std::vector<uint8_t> bytes = random_packet(rng);
                handle_receive(t.server, peer, bytes.data(), bytes.size());
                if (!player_of_peer(t.server, peer)) connected[i] = false;
            }
            if (step % 10 == 0) {
                t.clock->advance_ns(rng() % 40'000'000);
                loop_pass(t.server);
            }
            if (step % 200 == 0) {
                t.take_log();
                for (auto& sent : t.capture->sent) spawns += sent.id() == pkt::ID_CREATE_PLAYER;
                t.capture->sent.clear();
            }
        }

        // The run went through the whole join sequence, not just its first step.
        EXPECT_GT(spawns, 0u);

        // The record invariants: counts match the table, ids match their slots.
        unsigned live = 0;
        std::array<unsigned, 2> on_team{};
        for (uint32_t id = 0; id < MAX_PLAYERS; ++id) {
            Player* p = t.server.players.get(id);
            if (!p) continue;
            EXPECT_EQ(p->id, id);
            EXPECT_LE(p->name.size(), 16u);
            EXPECT_LE(p->hp, 100);
            EXPECT_GE(p->hp, 0);
            if (p->state == STATE_LEFT) continue;
            ++live;
            if (p->team < 2) ++on_team[p->team];
        }
        EXPECT_EQ(t.server.connected_count, live);
        EXPECT_EQ(t.server.match.team_player_count[0], on_team[0]);
        EXPECT_EQ(t.server.match.team_player_count[1], on_team[1]);
    }
    std::remove((std::string(dir) + "/Bans.json").c_str());
    rmdir(dir);
}

}  // namespace
