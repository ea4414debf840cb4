// The replay tool's pictures and starts: the heat map written as a PNG of the
// world's size with the match drawn on the map, and the start of a playback
// (the world at a keyframe with the block changes before it, drawn in their
// players' colours, and a viewer id the match does not use).
#include <gtest/gtest.h>
#include <png.h>

#include <fstream>
#include <string>
#include <vector>

#include "client/map_transfer.h"
#include "heatmap.h"
#include "playback.h"
#include "png_file.h"
#include "protocol/packets.h"
#include "sample_recording.h"
#include "scan.h"
#include "scratch_dir.h"

namespace {

std::string written(const ScratchDir& dir, const std::vector<uint8_t>& bytes) {
    const std::string path = dir.file("match.tskrec");
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
}

struct ReadPng {
    bool ok = false;
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb;
    PreviewRgb at(uint32_t x, uint32_t y) const {
        const size_t i = (size_t(y) * width + x) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
};

ReadPng read_png(const std::string& path) {
    ReadPng r;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return r;
    image.format = PNG_FORMAT_RGB;
    r.width = image.width;
    r.height = image.height;
    r.rgb.resize(PNG_IMAGE_SIZE(image));
    r.ok = png_image_finish_read(&image, nullptr, r.rgb.data(), 0, nullptr) != 0;
    return r;
}

std::vector<uint8_t> vxl_of(Map map) { return map_write_vxl(map); }

TEST(ReplayHeatmap, APngOfTheWorldsSizeWithDeathsAndChangesOnTheMap) {
    const SampleMatch match = make_sample_match();
    ScratchDir dir;
    RecordingScan scan;
    std::string error;
    ASSERT_TRUE(scan_recording(written(dir, match.file), scan, error, true)) << error;
    ASSERT_TRUE(write_png(dir.file("heat.png"), render_heatmap(scan), error)) << error;

    const ReadPng png = read_png(dir.file("heat.png"));
    ASSERT_TRUE(png.ok);
    EXPECT_EQ(png.width, 64u);
    EXPECT_EQ(png.height, 64u);
    const PreviewImage plain = render_preview(match.start_world, {PreviewBox{-2, -2, -1, -1}, {-2, -2, -1, -1}});
    // Bob died at (40, 40): the death's colour there; a column nothing touched
    // keeps the map's own colour.
    EXPECT_EQ(png.at(40, 40), HEATMAP_DEATH_COLOR);
    EXPECT_EQ(png.at(5, 50), plain.at(5, 50));
    // Built cells (Alice's block, her line) lean to the build colour, the
    // one taken to the other.
    for (auto [x, y] : {std::pair{12, 20}, {14, 22}, {30, 32}}) {
        EXPECT_NE(png.at(x, y), plain.at(x, y)) << x << "," << y;
        EXPECT_GT(png.at(x, y)[0], plain.at(x, y)[0]) << x << "," << y;  // more red: towards yellow
    }
}

TEST(ReplayStart, TheWorldAtTheChosenKeyframeHasItsBlockChangesInTheirColours) {
    const SampleMatch match = make_sample_match();
    ScratchDir dir;
    const std::string path = written(dir, match.file);
    struct Case {
        uint32_t from_ms;
        uint32_t keyframe_ms;
        const Map* world;
    };
    for (const Case& c :
         {Case{0, 0, &match.start_world}, Case{19999, 0, &match.start_world},
          Case{20000, 20000, &match.world_at_second_keyframe}, Case{90000, 20000, &match.world_at_second_keyframe}}) {
        SCOPED_TRACE("from " + std::to_string(c.from_ms));
        StartPoint start;
        std::string error;
        ASSERT_TRUE(find_start(path, c.from_ms, start, error)) << error;
        EXPECT_EQ(start.time_ms, c.keyframe_ms);
        EXPECT_EQ(start.end_ms, match.last_ms);
        EXPECT_EQ(start.viewer_id, 3);  // 0 and 1 play, 2 recorded
        ASSERT_TRUE(start.recorder_id);
        EXPECT_EQ(*start.recorder_id, match.recorder_id);
        ASSERT_TRUE(start.chunks);

        std::vector<uint8_t> compressed, vxl;
        for (const OutPacket& chunk : start.chunks->chunks)
            compressed.insert(compressed.end(), chunk.data() + 1, chunk.data() + chunk.size());
        ASSERT_TRUE(inflate_map(compressed, vxl, error)) << error;
        EXPECT_EQ(vxl, vxl_of(*c.world));
        // The block Alice built carries the colour she had set by then.
        const std::optional<Map> decoded = decode_map(vxl, 64, 64, 64);
        ASSERT_TRUE(decoded);
        const bool built = c.keyframe_ms == 20000;
        EXPECT_EQ(map_is_solid(*decoded, 12, 20, 59), built);
        if (built) {
            EXPECT_EQ(map_get_color(*decoded, 12, 20, 59), match.alice_color);
        }
    }
}

TEST(ReplayStart, TheViewersPacketsNameTheViewerWhereTheRecordingNamedItsSpectator) {
    StartPoint start;
    start.viewer_id = 7;
    start.recorder_id = 2;
    pkt::StateData recorded;
    recorded.player_id = 2;
    const auto state = for_viewer(packet_bytes(recorded), start);
    EXPECT_EQ(decode_packet<pkt::StateData>(state).player_id, 7);
    const auto to_recorder = for_viewer(packet_bytes(pkt::ChatMessage{2, 2, {"welcome"}}), start);
    EXPECT_EQ(decode_packet<pkt::ChatMessage>(to_recorder).player_id, 7);
    // Chat of a player with the same id as the recorder is not touched
    // (it cannot be the recorder's), nor a message to everyone.
    for (const pkt::ChatMessage& m : {pkt::ChatMessage{2, 0, {"hi"}}, pkt::ChatMessage{33, 2, {"all"}}}) {
        const auto bytes = packet_bytes(m);
        EXPECT_EQ(for_viewer(bytes, start), bytes);
    }
}

}  // namespace

namespace {

TEST(ReplayStream, APlaybackGivesTheRecordsAfterItsKeyframeAsTheirStampsComeDue) {
    const SampleMatch match = make_sample_match();
    ScratchDir dir;
    const std::string path = written(dir, match.file);
    StartPoint start;
    std::string error;
    ASSERT_TRUE(find_start(path, 20000, start, error)) << error;

    RecordStream stream;
    ASSERT_TRUE(stream.open(path, start));
    // Nothing comes before the reader stands at the keyframe, a share of
    // the way at a time.
    size_t shares = 1;
    for (; !stream.catch_up(10); ++shares) EXPECT_EQ(stream.peek(), nullptr);
    EXPECT_GT(shares, 1u);
    // A second of the viewer's time at four times the speed: the records of
    // 20 s to 24 s, the first of them right after the keyframe.
    const double position = playback_position_ms(start, 1000.0, 4.0);
    EXPECT_EQ(position, 24000.0);
    std::vector<uint32_t> stamps;
    while (const Record* r = stream.peek()) {
        if (double(r->time_ms) > position) break;
        stamps.push_back(r->time_ms);
        stream.pop();
    }
    ASSERT_FALSE(stamps.empty());
    EXPECT_EQ(stamps.front(), 20100u);
    EXPECT_EQ(stamps.back(), 24000u);
    EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end()));
    // The rest, to the end record, which ends the stream.
    size_t rest = 0;
    uint32_t last = 0;
    while (const Record* r = stream.peek()) {
        EXPECT_GT(r->time_ms, position);
        last = r->time_ms;
        stream.pop();
        ++rest;
    }
    EXPECT_EQ(last, 26000u);  // PlayerLeft; the end record is not given
    EXPECT_EQ(rest, 11u);     // world updates to 24.9 s, the block, the leave
}

}  // namespace
