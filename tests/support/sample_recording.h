// Match recordings made in a test with the format's writer (the compressor,
// the header and the record framing), and one small match that the tests of
// the replay tool read, draw and play back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/codec.h"
#include "recording/format.h"
#include "world/map.h"

class RecordingBuilder {
  public:
    explicit RecordingBuilder(std::string header_json);

    void record(uint8_t kind, uint32_t time_ms, std::span<const uint8_t> payload);
    // The world as the Map record holds it: the size, then the VXL stream.
    void map(uint32_t time_ms, Map& world);
    void packet(uint32_t time_ms, const std::vector<uint8_t>& bytes) {
        record(uint8_t(RecordKind::Packet), time_ms, bytes);
    }
    template <class P>
    void send(uint32_t time_ms, const P& p) {
        packet(time_ms, packet_bytes(p));
    }
    void keyframe(uint32_t time_ms, const std::vector<std::vector<uint8_t>>& packets);
    void end(uint32_t time_ms, const std::string& reason);
    // Closes the open frame, as the recorder does every few seconds.
    void close_frame();

    // The file so far, the open frame closed.
    std::vector<uint8_t> bytes();
    // Offsets in bytes() where each frame ended.
    const std::vector<size_t>& frame_ends() const { return frame_ends_; }
    size_t header_size() const { return header_size_; }

  private:
    std::vector<uint8_t> file_;
    std::vector<uint8_t> pending_;
    RecordCompressor compressor_;
    std::vector<size_t> frame_ends_;
    size_t header_size_ = 0;
};

// The small match: a 64 x 64 x 64 world with flat ground from z 60 down,
// players 0 (Alice, team 0, present at the start) and 1 (Bob, joins at 2 s),
// recorded by spectator 2. Alice walks along x, builds, draws a line,
// chats, kills Bob with a head shot, captures; keyframes at 0 s and 20 s.
struct SampleMatch {
    std::vector<uint8_t> file;
    Map start_world;               // the Map record's world
    Map world_at_second_keyframe;  // with every block change before 20 s applied
    Map world_at_end;
    uint32_t second_keyframe_ms = 20000;
    uint32_t last_ms = 0;
    uint8_t recorder_id = 2;
    uint32_t alice_color = 0x3080C0;  // 0xRRGGBB, set before her first build
    std::vector<size_t> frame_ends;
    size_t header_size = 0;
};

SampleMatch make_sample_match();
// The flat world of the sample (z from 60 down solid in the default colour).
Map sample_world();
