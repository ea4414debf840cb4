/*
 * Builds match recordings in memory and, from them, one scripted match with the worlds a reader
 * should arrive at. The builder's record methods end in record(), which frames one record and
 * feeds it to the compressor; the compressed bytes collect in file_ behind the header, and closing
 * a frame notes the file's size. make_sample_match() drives one builder through the script and
 * applies each block change to a Map of its own, copied at the second keyframe and at the end.
 * bytes() has to come last, because it closes the open frame.
 */
#include "sample_recording.h"

#include "protocol/packets.h"
#include "world/block_effects.h"
#include "world/floating.h"

// The header does not pass through the compressor, so header_size_ is also the offset at which the
// compressed frames begin.
RecordingBuilder::RecordingBuilder(std::string header_json) {
    RecordingHeader header;
    header.json = std::move(header_json);
    file_ = encode_recording_header(header);
    header_size_ = file_.size();
}

// The kind is a plain byte so that a test can write kinds the format does not name. pending_ is
// only a reused buffer: without the clear, each call would feed the earlier records again.
void RecordingBuilder::record(uint8_t kind, uint32_t time_ms, std::span<const uint8_t> payload) {
    pending_.clear();
    append_record(pending_, RecordKind(kind), time_ms, payload);
    compressor_.feed(pending_, file_);
}

// Each side is written as 16 bits, low byte first, so 64 becomes the bytes 64, 0.
void RecordingBuilder::map(uint32_t time_ms, Map& world) {
    std::vector<uint8_t> payload = {uint8_t(world.size_x),      uint8_t(world.size_x >> 8), uint8_t(world.size_y),
                                    uint8_t(world.size_y >> 8), uint8_t(world.size_z),      uint8_t(world.size_z >> 8)};
    const std::vector<uint8_t> vxl = map_write_vxl(world);
    payload.insert(payload.end(), vxl.begin(), vxl.end());
    record(uint8_t(RecordKind::Map), time_ms, payload);
}

// Each packet follows its own length as 32 bits, low byte first: a packet of 300 bytes starts with
// 44, 1, 0, 0. keyframe_packets() in recording_contents.h reads this framing back.
void RecordingBuilder::keyframe(uint32_t time_ms, const std::vector<std::vector<uint8_t>>& packets) {
    std::vector<uint8_t> payload;
    for (const auto& p : packets) {
        const uint32_t n = uint32_t(p.size());
        payload.insert(payload.end(), {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)});
        payload.insert(payload.end(), p.begin(), p.end());
    }
    record(uint8_t(RecordKind::Keyframe), time_ms, payload);
}

// The reason goes into the JSON as it is, so it must hold nothing that JSON needs escaped, such as
// a quote.
void RecordingBuilder::end(uint32_t time_ms, const std::string& reason) {
    const std::string json = "{\"reason\":\"" + reason + "\"}";
    record(uint8_t(RecordKind::End), time_ms, std::vector<uint8_t>(json.begin(), json.end()));
}

void RecordingBuilder::close_frame() {
    compressor_.end_frame(file_);
    frame_ends_.push_back(file_.size());
}

// Each call closes a frame and so adds an entry to frame_ends_; read frame_ends() after this, not
// before.
std::vector<uint8_t> RecordingBuilder::bytes() {
    close_frame();
    return file_;
}

Map sample_world() {
    Map m;
    m.size_x = m.size_y = m.size_z = 64;
    map_allocate(m, BLOCK_REMOVED);
    for (int x = 0; x < 64; ++x)
        for (int y = 0; y < 64; ++y)
            for (int z = 60; z < 64; ++z) map_set_block(m, x, y, z, 0x406020);
    map_clear_journal(m);
    return m;
}

namespace {

// Copies at most ten bytes and leaves the rest zero: "Blue" gives four letters and six zeros,
// while a name of ten letters would have no zero after it.
std::array<uint8_t, 10> team_name(const char* name) {
    std::array<uint8_t, 10> out{};
    for (size_t i = 0; name[i] && i < out.size(); ++i) out[i] = uint8_t(name[i]);
    return out;
}

pkt::StateData game_state(uint8_t recorder, uint8_t score1, uint8_t score2) {
    pkt::StateData s;
    s.player_id = recorder;
    s.team1_name = team_name("Blue");
    s.team2_name = team_name("Green");
    s.team1_score = score1;
    s.team2_score = score2;
    s.score_limit = 10;
    return s;
}

// The index of an entry is the player's id. Without bob, entry 1 keeps its default position.
pkt::WorldUpdate positions(Vector3f alice, std::optional<Vector3f> bob) {
    pkt::WorldUpdate w;
    w.entries[0].position = alice;
    if (bob) w.entries[1].position = *bob;
    return w;
}

}  // namespace

SampleMatch make_sample_match() {
    SampleMatch s;
    RecordingBuilder b(R"({"server":"Test server","map":"flatland","mode":"ctf",)"
                       R"("teams":[{"name":"Blue","color":[0,0,255]},{"name":"Green","color":[0,255,0]}],)"
                       R"("start":"2027-01-02T09:00:00Z","start_unix_ms":1798880400000,"players_max":32,)"
                       R"("players":[{"id":0,"name":"Alice","team":0}]})");
    s.start_world = sample_world();
    b.map(0, s.start_world);

    pkt::ExistingPlayer alice;
    alice.player_id = 0;
    alice.team = 0;
    alice.weapon = 0;
    alice.color = rgb_to_color(0x101010);
    alice.name.value = "Alice";
    b.keyframe(0, {packet_bytes(alice), packet_bytes(game_state(s.recorder_id, 0, 0))});

    // The client's rules, applied beside the recording for the expected
    // worlds, to the world as a reader of the stream has it (the stream
    // keeps no colour of a cell that nothing shows).
    Map world;
    // The decoder is handed only the stream and its length, so the sides must be set before the
    // call.
    world.size_x = world.size_y = world.size_z = 64;
    const std::vector<uint8_t> stream = map_write_vxl(s.start_world);
    map_decode_vxl(world, stream.data(), stream.size());
    FloatingScratch scratch;
    // Alice moves from x 10.5 at 100 ms to x 19.5 at 1900 ms.
    for (uint32_t t = 100; t <= 1900; t += 100) b.send(t, positions({10.0f + float(t) / 200.0f, 20, 57.6f}, {}));
    b.send(1000, pkt::SetColor{0, rgb_to_color(s.alice_color)});
    pkt::CreatePlayer bob;
    bob.player_id = 1;
    bob.team = 1;
    bob.weapon = 2;
    bob.position = {40, 40, 57.6f};
    bob.name.value = "Bob";
    b.send(2000, bob);
    b.close_frame();

    // Ground starts at z 60 and z grows downwards, so z 59 is the cell resting on it.
    pkt::BlockAction build{0, ACTION_BUILD, {12, 20, 59}};
    b.send(3000, build);
    apply_block_action(world, scratch, build.action, build.cell, s.alice_color);
    pkt::BlockLine line{0, {14, 20, 59}, {14, 24, 59}};
    b.send(4000, line);
    apply_block_line(world, line.start, line.end, s.alice_color);
    // Bob stands at 40, 40 and digs the top ground cell there; the colour passed below is 0
    // because nothing is placed.
    pkt::BlockAction dig{1, ACTION_DESTROY, {40, 40, 60}};
    b.send(4500, dig);
    apply_block_action(world, scratch, dig.action, dig.cell, 0);
    b.send(5000, pkt::ChatMessage{0, 0, {std::string("hello there") + '\0'}});
    for (uint32_t t = 5100; t <= 9900; t += 100)
        b.send(t, positions({20.0f + float(t - 5000) / 500.0f, 20, 57.6f}, Vector3f{40, 40, 57.6f}));
    b.send(10000, pkt::KillAction{1, 0, 1, 5});
    b.send(10500, pkt::ChatMessage{s.recorder_id, 2, {"Bob was shot"}});
    b.record(200, 11000, std::vector<uint8_t>{1, 2, 3});  // a kind from a later version
    b.packet(11500, {250, 1, 2, 3});                      // a packet id nobody knows
    b.close_frame();
    b.send(15000, pkt::IntelCapture{0, 0});
    // Copied after the last block change before 20 s, the dig at 4.5 s. The late build at 25 s
    // goes into world only, so the two expected worlds differ by it.
    s.world_at_second_keyframe = world;

    pkt::ExistingPlayer bob_now;
    bob_now.player_id = 1;
    bob_now.team = 1;
    bob_now.weapon = 2;
    bob_now.name.value = "Bob";
    // The keyframe has to carry the state reached by then: the colour set at 1 s and, in
    // game_state, the score after the capture.
    alice.color = rgb_to_color(s.alice_color);
    b.keyframe(s.second_keyframe_ms,
               {packet_bytes(alice), packet_bytes(bob_now), packet_bytes(game_state(s.recorder_id, 1, 0))});
    for (uint32_t t = 20100; t <= 24900; t += 100)
        b.send(t, positions({30.0f + float(t - 20000) / 500.0f, 30, 57.6f}, Vector3f{40, 40, 57.6f}));
    pkt::BlockAction late{0, ACTION_BUILD, {30, 32, 59}};
    b.send(25000, late);
    apply_block_action(world, scratch, late.action, late.cell, s.alice_color);
    b.send(26000, pkt::PlayerLeft{1});
    b.end(27000, "match over");
    s.last_ms = 27000;
    s.world_at_end = world;
    // Closes the third and last frame, so the final entry of frame_ends equals the size of the
    // file.
    s.file = b.bytes();
    s.frame_ends = b.frame_ends();
    s.header_size = b.header_size();
    return s;
}
