// What the loop publishes for the HTTP endpoint: the snapshot's content, its
// once-a-second publication, the map picture redrawn only when the map moved,
// and the totals counted where connections, packets and sends happen.
#include <gtest/gtest.h>

#include "core/map_cache.h"
#include "fixture.h"
#include "http/map_picture.h"
#include "http/status_step.h"
#include "protocol/packets.h"
#include "protocol/send.h"
#include "run/connection.h"
#include "run/dispatch.h"

namespace {

class StatusSnapshot : public ::testing::Test {
  protected:
    void SetUp() override {
        ts.make_flat_map(32, 24, 16, 10);
        ts.server.match.map.generation = 41;
        ts.server.match.map_name = "flat";
        ts.server.match.game_mode_name = "ctf";
        ts.server.match.team_score = {2, 5};
        ts.server.match.score_limit = 10;
        ts.server.match.spawn_box = {SpawnBox{{1, 1, 0}, {6, 6, 0}}, SpawnBox{{20, 12, 0}, {30, 20, 0}}};
        ts.server.players_max = 32;
        // As a world reset does: the joiners' stream is built for the new store.
        map_cache_prime(ts.server.map_cache, ts.server.match.map, *ts.server.jobs);
    }
    TestServer ts;
};

TEST_F(StatusSnapshot, HoldsTheMatchAndThePlayersInTheGameOrJoining) {
    Player& a = ts.add_player({.id = 0, .team = 0, .name = "Alpha"});
    a.kills = 7, a.deaths = 2;
    ts.clock->advance_s(65);
    ts.add_player({.id = 3, .team = 1, .name = "Bravo"});
    ts.add_player({.id = 5, .state = STATE_GAME_STATE_SENT, .team = TEAM_SPECTATOR, .name = "Watcher"});
    ts.add_player({.id = 6, .state = STATE_CONNECTED, .name = "Limbo"});  // not in the game yet
    ts.server.counters.rate_limited = 11;

    const auto s = take_snapshot(ts.server);
    EXPECT_EQ(s->map_name, "flat");
    EXPECT_EQ(s->mode, "ctf");
    EXPECT_EQ(s->scores, (std::array<uint32_t, 2>{2, 5}));
    EXPECT_EQ(s->score_limit, 10u);
    EXPECT_EQ(s->counters.rate_limited, 11u);
    ASSERT_EQ(s->players.size(), 3u);
    EXPECT_EQ(s->players[0].name, "Alpha");
    EXPECT_EQ(s->players[0].kills, 7u);
    EXPECT_EQ(s->players[0].deaths, 2u);
    EXPECT_EQ(s->players[0].connected_s, 65u);
    EXPECT_EQ(s->players[1].name, "Bravo");
    EXPECT_EQ(s->players[1].team, 1u);
    EXPECT_EQ(s->players[2].name, "Watcher");
    EXPECT_EQ(s->players[2].team, uint32_t(TEAM_SPECTATOR));

    // The match's time counts from the first sight of its map's store.
    ts.clock->advance_s(30);
    EXPECT_EQ(take_snapshot(ts.server)->match_s, 30u);
    ts.server.match.map.generation = 42;
    ts.clock->advance_s(5);
    EXPECT_EQ(take_snapshot(ts.server)->match_s, 0u);
}

TEST_F(StatusSnapshot, PublishesOnceASecondOnlyWhileTheEndpointIsOn) {
    status_step(ts.server);  // off: nothing to publish to, nothing taken
    EXPECT_EQ(ts.server.status.sequence, 0u);

    ts.server.status.box = std::make_shared<SnapshotBox>();
    status_step(ts.server);
    ASSERT_NE(ts.server.status.box->current(), nullptr);
    EXPECT_EQ(ts.server.status.box->current()->sequence, 1u);
    const auto first = ts.server.status.box->current();
    ts.clock->advance_ns(STATUS_INTERVAL_NS - 1);
    status_step(ts.server);
    EXPECT_EQ(ts.server.status.box->current(), first);
    ts.clock->advance_ns(1);
    status_step(ts.server);
    EXPECT_EQ(ts.server.status.box->current()->sequence, 2u);
    // A published record is never touched again: the reader's copy stays as it was.
    EXPECT_EQ(first->sequence, 1u);

    // A clock set back by more than the interval does not stop the publication.
    ts.clock->set_ns(ts.clock->now_ns() - 10 * STATUS_INTERVAL_NS);
    status_step(ts.server);
    EXPECT_EQ(ts.server.status.box->current()->sequence, 3u);
}

TEST_F(StatusSnapshot, ThePictureIsDrawnAgainOnlyWhenTheMapChanged) {
    const auto first = take_snapshot(ts.server)->picture;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->generation, 41u);
    EXPECT_EQ(first->version, ts.server.match.map.version);
    // A PNG of the map's size, as drawn from the map itself.
    const std::vector<uint8_t> expected =
        encode_png(render_preview(ts.server.match.map, {PreviewBox{1, 1, 6, 6}, PreviewBox{20, 12, 30, 20}}));
    EXPECT_EQ(first->png, expected);
    ASSERT_GT(first->png.size(), 24u);
    EXPECT_EQ(std::string(first->png.begin() + 1, first->png.begin() + 4), "PNG");

    EXPECT_EQ(take_snapshot(ts.server)->picture, first);  // unchanged map: the same picture

    // A change is drawn, but no sooner than a second after the last drawing.
    map_set_block(ts.server.match.map, 3, 3, 2, 0xFF0000);
    ts.clock->advance_ns(STATUS_INTERVAL_NS - 1);
    EXPECT_EQ(take_snapshot(ts.server)->picture, first);
    ts.clock->advance_ns(1);
    const auto second = take_snapshot(ts.server)->picture;
    ASSERT_NE(second, first);
    EXPECT_EQ(second->version, ts.server.match.map.version);
    EXPECT_NE(second->png, first->png);
    // The joiners' stream was brought up to date on the way.
    EXPECT_TRUE(ts.server.map_cache.stream.current(ts.server.match.map));
}

TEST_F(StatusSnapshot, ConnectionsPacketsAndSendsAreCountedWhereTheyHappen) {
    build_packet_handlers(ts.server);
    ENetPeer* peer = ts.spare_peer(0);
    peer->address.host = ENET_HOST_TO_NET_32(0x7F000001);
    handle_connect(ts.server, peer, 2);  // the wrong protocol
    EXPECT_EQ(ts.server.counters.refusals[size_t(Refusal::WrongProtocol)], 1u);
    EXPECT_EQ(ts.server.counters.connects, 0u);

    handle_connect(ts.server, peer, 3);
    EXPECT_EQ(ts.server.counters.connects, 1u);
    ts.server.players_max = 1;
    handle_connect(ts.server, ts.spare_peer(1), 3);
    EXPECT_EQ(ts.server.counters.refusals[size_t(Refusal::Full)], 1u);

    uint8_t unknown[] = {255, 1, 2, 3};
    handle_receive(ts.server, peer, unknown, sizeof unknown);
    EXPECT_EQ(ts.server.counters.packets_in, 1u);
    EXPECT_EQ(ts.server.counters.packet_bytes_in, 4u);

    Player& p = *player_of_peer(ts.server, peer);
    ASSERT_TRUE(send_to(ts.server, p, build_packet(pkt::VersionRequest{})));
    EXPECT_EQ(ts.server.counters.packets_out, 1u);
    EXPECT_EQ(ts.server.counters.packet_bytes_out, packet_bytes(pkt::VersionRequest{}).size());

    ASSERT_TRUE(handle_disconnect(ts.server, peer));
    EXPECT_EQ(ts.server.counters.disconnects, 1u);
    ts.take_log();
}

}  // namespace
