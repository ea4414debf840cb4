// What the loop publishes for the HTTP endpoint: the snapshot's content, its
// once-a-second publication, the map picture redrawn only when the map moved,
// and the totals counted where connections, packets and sends happen.
#include <gtest/gtest.h>
#include <png.h>

#include "core/map_cache.h"
#include "fixture.h"
#include "http/map_picture.h"
#include "http/status_step.h"
#include "protocol/packets.h"
#include "protocol/send.h"
#include "run/connection.h"
#include "run/dispatch.h"
#include "world/terrain.h"

namespace {

// The pixels of a PNG as libpng reads them, or nothing when it cannot.
std::optional<PreviewImage> decode_png(const std::vector<uint8_t>& bytes) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) return std::nullopt;
    png.format = PNG_FORMAT_RGB;
    PreviewImage image;
    image.width = png.width;
    image.height = png.height;
    image.rgb.resize(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, image.rgb.data(), 0, nullptr)) {
        png_image_free(&png);
        return std::nullopt;
    }
    return image;
}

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
    // A PNG that reads back as the picture drawn from the map itself.
    const std::array<PreviewBox, 2> boxes{PreviewBox{1, 1, 6, 6}, PreviewBox{20, 12, 30, 20}};
    std::optional<PreviewImage> read = decode_png(first->png);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->width, 32u);
    EXPECT_EQ(read->height, 24u);
    EXPECT_EQ(read->rgb, render_preview(ts.server.match.map, boxes).rgb);

    EXPECT_EQ(take_snapshot(ts.server)->picture, first);  // unchanged map: the same picture

    // A change is drawn, but no sooner than the picture's interval after the last drawing.
    map_set_block(ts.server.match.map, 3, 3, 2, 0xFF0000);
    ts.clock->advance_ns(PICTURE_INTERVAL_NS - 1);
    EXPECT_EQ(take_snapshot(ts.server)->picture, first);
    ts.clock->advance_ns(1);
    const auto second = take_snapshot(ts.server)->picture;
    ASSERT_NE(second, first);
    EXPECT_EQ(second->version, ts.server.match.map.version);
    read = decode_png(second->png);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->rgb, render_preview(ts.server.match.map, boxes).rgb);
    EXPECT_NE(read->rgb, decode_png(first->png)->rgb);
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

// A drawing after a few changes compresses only the bands they reach (a
// changed row shades the row below it too), and still reads back as the
// whole picture drawn afresh.
TEST(MapPicture, ARedrawCompressesOnlyTheBandsTheChangesReach) {
    Map m;
    constexpr int B = int(PICTURE_BAND_ROWS);
    generate_terrain(m, 3, 64, uint16_t(5 * B), 64);  // five bands
    const std::array<PreviewBox, 2> boxes{PreviewBox{2, 2, 9, 9}, PreviewBox{50, 3 * B, 60, 4 * B}};
    VxlStream stream;
    stream.update(m);
    auto bands = std::make_shared<PictureBands>();
    MapPictureJob first(stream.snapshot(), boxes, bands);
    first.run();
    ASSERT_NE(first.result(), nullptr);
    EXPECT_EQ(bands->bands_compressed, 5u);

    struct Change {
        int x, y;
        uint64_t bands;  // compressed again
    };
    const Change changes[] = {{10, B + 4, 1}, {40, 2 * B - 1, 2}, {63, 5 * B - 1, 1}, {0, 0, 1}};
    for (const Change& c : changes) {
        const uint64_t before = bands->bands_compressed;
        for (int z = 0; z < m.size_z; ++z) map_remove_block(m, c.x, c.y, z);
        stream.update(m);
        MapPictureJob job(stream.snapshot(), boxes, bands);
        job.run();
        ASSERT_NE(job.result(), nullptr);
        EXPECT_EQ(bands->bands_compressed - before, c.bands) << c.x << "," << c.y;
        const std::optional<PreviewImage> read = decode_png(job.result()->png);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->rgb, render_preview(m, boxes).rgb) << c.x << "," << c.y;
        // Byte for byte the file a fresh drawing makes.
        EXPECT_EQ(job.result()->png, encode_png(render_preview(m, boxes))) << c.x << "," << c.y;
    }
    // Other boxes redraw everything.
    MapPictureJob moved(stream.snapshot(), {PreviewBox{3, 3, 9, 9}, boxes[1]}, bands);
    const uint64_t before = bands->bands_compressed;
    moved.run();
    EXPECT_EQ(bands->bands_compressed - before, 5u);
}

}  // namespace
