/*
 * Checks the way a player takes from connecting to playing: the map is compressed and cut into
 * chunks, join_step sends it and then the game state, and a join request leads to the spawn. The
 * tests drive this one step at a time and compare the captured packets, the player's state and the
 * log after each. Captured packets pile up until clear_sent, so a test clears them before the step
 * it measures. Naming a peer in capture->refusing makes sends to it fail. The last fixtures pin
 * down the state packet byte by byte and the sharing of one compression between joiners.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/map_cache.h"
#include "fixture.h"
#include "game/teams.h"
#include "protocol/packets.h"
#include "run/join_sequence.h"
#include "world/map.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The fixed seed gives the same bytes on each run. Random bytes hardly compress, so the stream
// comes out slightly longer than the input, which lets a test steer its length.
Bytes random_bytes(size_t n, uint32_t seed = 7) {
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto& c : b) c = uint8_t(gen());
    return b;
}

// A new cache for each call means that no earlier result and no leftover compressor can influence
// the stream.
CompressedMap compress_fresh(const Bytes& input) {
    MapCache cache;
    return compress_map_bytes(cache, input.data(), input.size());
}

// The first byte of a packet is its id, so the map data starts at offset 1.
Bytes chunk_data(const OutPacket& p) { return Bytes(p.data() + 1, p.data() + p.size()); }

// Puts the compressed stream together again by dropping each packet's id byte, and checks on the
// way that each packet is a map chunk.
Bytes joined(const std::vector<OutPacket>& chunks) {
    Bytes out;
    for (auto& c : chunks) {
        EXPECT_EQ(c.data()[0], pkt::ID_MAP_CHUNK);
        Bytes d = chunk_data(c);
        out.insert(out.end(), d.begin(), d.end());
    }
    return out;
}

// The 16 spare bytes let a stream that inflates to slightly more than expected come through, so
// the caller sees the difference in contents instead of an error for lack of room. uncompress
// takes the capacity in len and leaves the real length there.
Bytes inflate_all(const Bytes& in, size_t expected) {
    Bytes out(expected + 16);
    uLongf len = uLongf(out.size());
    EXPECT_EQ(uncompress(out.data(), &len, in.data(), uLong(in.size())), Z_OK);
    out.resize(len);
    return out;
}

// An incompressible input whose level-5 stream is exactly `target` bytes long.
Bytes input_compressing_to(size_t target) {
    // The stream's framing adds a few bytes to data that can't be compressed, so the fitting
    // length lies a little below the target: for 20000 the search runs from 19920 to 20000. The
    // target must be at least 80, or the unsigned subtraction would wrap.
    for (size_t n = target - 80; n <= target; ++n) {
        Bytes input = random_bytes(n);
        if (compress_fresh(input).total == target) return input;
    }
    ADD_FAILURE() << "no input length compresses to " << target;
    // The empty result tells the caller that the search failed, so each caller asserts that its
    // input is not empty before going on.
    return {};
}

}  // namespace

// 20000 bytes are two full chunks of 8192 and a rest of 20000 - 16384 = 3616. Each packet is one
// byte longer because of its id.
TEST(MapChunking, SplitsIntoFullChunksAndARemainder) {
    const Bytes input = input_compressing_to(20000);
    ASSERT_FALSE(input.empty());
    const CompressedMap c = compress_fresh(input);
    ASSERT_TRUE(c.ok);
    ASSERT_EQ(c.chunks.size(), 3u);
    EXPECT_EQ(c.chunks[0].size(), 1u + 8192);
    EXPECT_EQ(c.chunks[1].size(), 1u + 8192);
    EXPECT_EQ(c.chunks[2].size(), 1u + 3616);
    EXPECT_EQ(c.total, 20000u);
    EXPECT_EQ(inflate_all(joined(c.chunks), input.size()), input);
}

// 16384 is exactly twice 8192, yet a third chunk follows. In both tests the number of chunks is
// total / 8192 + 1, so code that counts them must not round up the quotient instead.
TEST(MapChunking, ExactMultipleEndsWithAnEmptyChunk) {
    const Bytes input = input_compressing_to(16384);
    ASSERT_FALSE(input.empty());
    const CompressedMap c = compress_fresh(input);
    ASSERT_EQ(c.chunks.size(), 3u);
    EXPECT_EQ(c.chunks[0].size(), 1u + 8192);
    EXPECT_EQ(c.chunks[1].size(), 1u + 8192);
    EXPECT_EQ(c.chunks[2].size(), 1u);  // the id byte alone
    EXPECT_EQ(c.total, 16384u);
    EXPECT_EQ(inflate_all(joined(c.chunks), input.size()), input);
}

TEST(MapChunking, MatchesPlainDeflateAtLevelFiveAndReleasesTheCompressor) {
    const Bytes input = random_bytes(1000);
    Bytes text(50000, 'a');
    // Three kinds of input: one that doesn't shrink, one that shrinks to almost nothing, and an
    // empty one, for which zlib still writes a short valid stream.
    for (const Bytes& in : {input, text, Bytes{}}) {
        MapCache cache;
        const CompressedMap c = compress_map_bytes(cache, in.data(), in.size());
        // compressBound gives the largest size the result can have, so compress2 can't fail here
        // for lack of room.
        Bytes expected(compressBound(uLong(in.size())));
        uLongf len = uLongf(expected.size());
        ASSERT_EQ(compress2(expected.data(), &len, in.data(), uLong(in.size()), 5), Z_OK);
        expected.resize(len);
        EXPECT_EQ(joined(c.chunks), expected);
        EXPECT_EQ(cache.compressor, nullptr);
    }
}

TEST(MapChunking, AFailedCompressionLeavesTheCompressorForTheNextToReset) {
    MapCache cache;
    // More input than one zlib call can be given: refused before any byte is read.
    testing::internal::CaptureStderr();
    // With a 64-bit size_t this is 4294967296, one more than zlib's 32-bit input count can hold.
    // The null pointer is harmless only because the size is turned down first.
    CompressedMap failed = compress_map_bytes(cache, nullptr, size_t(UINT32_MAX) + 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\e[0;31mERROR: Failed to compress data\e[0;37m\n");
    EXPECT_FALSE(failed.ok);
    EXPECT_TRUE(failed.chunks.empty());
    EXPECT_EQ(failed.total, 0u);
    // A failure leaves the compressor allocated, unlike a success, after which the pointer is
    // null. The next call below finds it, reports it, and still has to give the same bytes as a
    // fresh cache.
    EXPECT_NE(cache.compressor, nullptr);

    const Bytes input = random_bytes(3000);
    testing::internal::CaptureStderr();
    const CompressedMap again = compress_map_bytes(cache, input.data(), input.size());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\e[0;31mERROR: Compressor is already initialized\e[0;37m\n");
    EXPECT_TRUE(again.ok);
    EXPECT_EQ(joined(again.chunks), joined(compress_fresh(input).chunks));
    EXPECT_EQ(cache.compressor, nullptr);
}

// ---------------------------------------------------------------------------

class JoinSequence : public ::testing::Test {
  protected:
    TestServer t;
    Server& s = t.server;

    // Each spawn box has two equal corners, which leaves a single possible spawn point and makes
    // the positions below exact. The height in the box is 0; the expected z comes from the map's
    // ground at 5.
    void SetUp() override {
        t.make_flat_map(16, 16, 8, 5);
        s.match.spawn_box[0] = {{3, 4, 0}, {3, 4, 0}};
        s.match.spawn_box[1] = {{10, 11, 0}, {10, 11, 0}};
        s.config.welcome_messages = {"Hello", "Have fun"};
    }
    // One pass of the join steps, in ascending id order.
    void pass() {
        // A player moves on by at most one state in a pass, which is why the tests call this
        // several times and look at the packets in between.
        s.players.for_each([&](Player& p) { join_step(s, p); });
    }
    Player& joiner(uint8_t id) { return t.add_player({.id = id, .state = STATE_CONNECTED, .team = TEAM_SPECTATOR}); }
    std::vector<uint8_t> ids(uint8_t player) {
        std::vector<uint8_t> out;
        for (auto& p : t.sent_to(player)) out.push_back(p.id());
        return out;
    }
    // The world as a joiner should receive it: the VXL stream of the map now.
    Bytes world_stream() { return map_write_vxl(s.match.map); }
    // The compressed bytes a player received, and what they inflate to (the
    // stream's checksum checked).
    Bytes received_map(uint8_t player) {
        // Collects the chunks captured since the last clear_sent, over as many passes as there
        // were. Clearing in the middle of a transfer would leave a stream that can't be inflated.
        Bytes out;
        for (auto& p : t.sent_to(player, pkt::ID_MAP_CHUNK)) out.insert(out.end(), p.bytes.begin() + 1, p.bytes.end());
        return out;
    }
    Bytes received_stream(uint8_t player) {
        const Bytes compressed = received_map(player);
        // The limit is generous on purpose: 8 bytes for each block and 64 more, so 16 * 16 * 8 * 8
        // + 64 = 16448 for the flat map. Only the real length is returned.
        return inflate_all(compressed, size_t(s.match.map.size_x) * s.match.map.size_y * s.match.map.size_z * 8 + 64);
    }
};

TEST_F(JoinSequence, PacketsGoOutPassByPassInOrder) {
    // A player already in the game gives the joiner somebody to be told about, and later somebody
    // who must be told about the joiner.
    Player& old = t.add_player({.id = 0, .state = STATE_READY, .team = 1, .name = "Old"});
    Player& p = joiner(2);
    p.name = "New";
    t.take_log();

    pass();
    EXPECT_EQ(ids(2), (std::vector<uint8_t>{pkt::ID_MAP_START}));
    EXPECT_EQ(p.state, STATE_MAP_SENDING);
    // The announced size is that of the compressed stream, not of the map it unpacks to. It is
    // kept here to be compared with the chunk bytes that arrive in the next pass.
    const uint32_t total = decode_packet<pkt::MapStart>(t.sent_to(2)[0].bytes).size;
    std::string log = t.take_log();
    EXPECT_NE(log.find("INFO: Sending map info to New (#2)\e[0;37m\n"), std::string::npos) << log;
    EXPECT_NE(log.find("INFO: Sending map chunks to New (#2)\e[0;37m\n"), std::string::npos) << log;
    EXPECT_FALSE(p.map_chunks.empty());

    t.clear_sent();
    pass();
    std::vector<uint8_t> second = ids(2);
    ASSERT_GE(second.size(), 2u);
    // All the chunks go out in one pass, and the version request follows the last of them in that
    // same pass.
    EXPECT_EQ(second.back(), pkt::ID_VERSION_REQUEST);
    second.pop_back();
    for (uint8_t id : second) EXPECT_EQ(id, pkt::ID_MAP_CHUNK);
    EXPECT_EQ(received_map(2).size(), total);
    EXPECT_EQ(received_stream(2), world_stream());
    EXPECT_TRUE(p.map_chunks.empty());
    EXPECT_EQ(p.state, STATE_MAP_SENT);
    EXPECT_NE(t.take_log().find("INFO: Finished sending map chunks to New (#2)\e[0;37m\n"), std::string::npos);

    t.clear_sent();
    pass();
    EXPECT_EQ(ids(2), (std::vector<uint8_t>{pkt::ID_EXISTING_PLAYER, pkt::ID_STATE_DATA}));
    auto e = decode_packet<pkt::ExistingPlayer>(t.sent_to(2)[0].bytes);
    EXPECT_EQ(e.player_id, 0);
    EXPECT_EQ(e.team, 1);
    EXPECT_EQ(e.name.value, "Old");
    EXPECT_EQ(p.state, STATE_GAME_STATE_SENT);
    EXPECT_NE(t.take_log().find("INFO: Sending state to New (#2)\e[0;37m\n"), std::string::npos);

    // Nothing happens until the join request.
    t.clear_sent();
    // From STATE_GAME_STATE_SENT only a handler moves the player on; join_step leaves it alone
    // however many passes go by.
    pass();
    EXPECT_TRUE(t.sent_to(2).empty());

    pkt::JoinRequest request;
    request.team = 0;
    request.name.value = "New";
    // The handler only changes the player and sends the welcome texts. The spawn itself is left to
    // the next pass, so no CreatePlayer is expected yet.
    t.deliver(on_join_request, p, request);
    EXPECT_EQ(p.state, STATE_SPAWNING);
    EXPECT_EQ(t.sent_to(2, pkt::ID_CHAT_MESSAGE).size(), 2u);  // the welcome texts

    t.clear_sent();
    t.take_log();
    pass();
    EXPECT_EQ(p.state, STATE_READY);
    // The new player is announced to itself as well as to the others. The height is the ground's 5
    // minus 2.36, which the log prints as 2.640000.
    for (uint8_t id : {0, 2}) {
        auto created = t.sent_to(id, pkt::ID_CREATE_PLAYER);
        ASSERT_EQ(created.size(), 1u) << int(id);
        auto c = decode_packet<pkt::CreatePlayer>(created[0].bytes);
        EXPECT_EQ(c.player_id, 2);
        EXPECT_EQ(c.team, 0);
        EXPECT_EQ(c.name.value, "New");
        EXPECT_EQ(c.position, (Vector3f{3, 4, 5 - 2.36f}));
    }
    EXPECT_NE(t.take_log().find("INFO: Player New (#2) spawning at: 3.000000 4.000000 2.640000\e[0;37m\n"),
              std::string::npos);
    EXPECT_EQ(old.state, STATE_READY);
}

// Blocks still queued from before are dropped when the download starts. vxl_size is set to 0
// first, so a correct value afterwards must come from this step; it is the length of the
// uncompressed stream.
TEST_F(JoinSequence, StateOneEmptiesQueuedBlocksAndSetsTheStreamSize) {
    Player& p = joiner(0);
    p.pending_blocks.push_back(PendingBlock{});
    s.match.map.vxl_size = 0;
    pass();
    EXPECT_TRUE(p.pending_blocks.empty());
    EXPECT_EQ(s.match.map.vxl_size, map_write_vxl(s.match.map).size());
}

// A refused MapStart leaves the player in STATE_CONNECTED although its chunks are already queued.
// The repeated step has to replace that queue: appending to it would double the count and send the
// stream twice.
TEST_F(JoinSequence, RefusedMapStartRedoesTheStepWithANewQueue) {
    Player& p = joiner(0);
    t.capture->refusing = {t.peer(0)};
    pass();
    EXPECT_EQ(p.state, STATE_CONNECTED);
    const size_t chunks = p.map_chunks.size();
    t.capture->refusing.clear();
    pass();
    EXPECT_EQ(p.state, STATE_MAP_SENDING);
    EXPECT_EQ(p.map_chunks.size(), chunks);
    EXPECT_EQ(t.sent_to(0, pkt::ID_MAP_START).size(), 1u);
}

// Unlike a refused MapStart, this is not tried again: the queue is emptied and the state moves on
// even though the peer got nothing.
TEST_F(JoinSequence, RefusedChunksAndVersionRequestAreDroppedAndTheSequenceGoesOn) {
    Player& p = joiner(0);
    pass();
    t.capture->refusing = {t.peer(0)};
    pass();
    EXPECT_EQ(p.state, STATE_MAP_SENT);
    EXPECT_TRUE(p.map_chunks.empty());
}

// A connected_count of 0 holds back the version request only. The chunks still go out and the
// state still advances.
TEST_F(JoinSequence, NoVersionRequestWhileNoPeerIsConnected) {
    Player& p = joiner(0);
    pass();
    s.connected_count = 0;
    t.clear_sent();
    pass();
    EXPECT_TRUE(t.sent_to(0, pkt::ID_VERSION_REQUEST).empty());
    EXPECT_FALSE(t.sent_to(0, pkt::ID_MAP_CHUNK).empty());
    EXPECT_EQ(p.state, STATE_MAP_SENT);
}

// Player 0 has the game state but hasn't joined, so it isn't described. Players 1 and 3, one
// waiting to respawn and one about to spawn, count as in the game.
TEST_F(JoinSequence, StateThreeDescribesOnlyPlayersInTheGameAndRetriesARefusedStateData) {
    t.add_player({.id = 0, .state = STATE_GAME_STATE_SENT, .team = 0});
    t.add_player({.id = 1, .state = STATE_WAITING_RESPAWN, .team = 0});
    t.add_player({.id = 3, .state = STATE_SPAWNING, .team = 1});
    Player& p = t.add_player({.id = 2, .state = STATE_MAP_SENT, .team = TEAM_SPECTATOR});
    t.capture->refusing = {t.peer(2)};
    t.take_log();
    join_step(s, p);
    EXPECT_EQ(p.state, STATE_MAP_SENT);
    std::string log = t.take_log();
    size_t warnings = 0;
    for (size_t at = log.find("WARNING: Failed to send player state"); at != std::string::npos;
         at = log.find("WARNING: Failed to send player state", at + 1))
        ++warnings;
    // One warning for each of the two refused descriptions. The refused StateData adds none with
    // this text; it shows in the state, which stays at STATE_MAP_SENT.
    EXPECT_EQ(warnings, 2u);

    t.capture->refusing.clear();
    // The retry repeats the whole step, so the descriptions are sent again before the StateData
    // and in ascending id order.
    join_step(s, p);
    EXPECT_EQ(ids(2), (std::vector<uint8_t>{pkt::ID_EXISTING_PLAYER, pkt::ID_EXISTING_PLAYER, pkt::ID_STATE_DATA}));
    EXPECT_EQ(decode_packet<pkt::ExistingPlayer>(t.sent_to(2)[0].bytes).player_id, 1);
    EXPECT_EQ(decode_packet<pkt::ExistingPlayer>(t.sent_to(2)[1].bytes).player_id, 3);
    EXPECT_EQ(p.state, STATE_GAME_STATE_SENT);
}

TEST_F(JoinSequence, AloneInTheGameStateThreeSendsOnlyStateData) {
    Player& p = t.add_player({.id = 0, .state = STATE_MAP_SENT, .team = TEAM_SPECTATOR});
    join_step(s, p);
    EXPECT_EQ(ids(0), (std::vector<uint8_t>{pkt::ID_STATE_DATA}));
    EXPECT_EQ(t.sent_to(0)[0].bytes.size(), 104u);
}

TEST_F(JoinSequence, SpawnResetsTheLoadoutAndAnnouncesToStatesFourToSeven) {
    // Players 0 to 4 get the states 1 to 5. Players 0 to 2 are therefore below state 4 and must
    // not hear of the spawn, while 3, 4 and the spawning player itself must.
    for (uint8_t id = 0; id < 5; ++id) t.add_player({.id = id, .state = id + 1u, .team = 0});
    Player& p = t.add_player({.id = 5, .state = STATE_SPAWNING, .team = 1});
    // Each field gets a value other than the one a spawn gives it, so a reset that skips one of
    // them is noticed.
    p.hp = 3;
    p.grenades = 0;
    p.blocks = 1;
    p.tool = 0;
    p.alive = 0;
    p.reloading = 1;
    p.sprint = p.primary_fire = p.up = p.crouch = 1;
    p.velocity = {1, 2, 3};
    p.forward = {1, 0, 0};
    join_step(s, p);
    EXPECT_EQ(p.hp, 100);
    EXPECT_EQ(p.grenades, 3);
    EXPECT_EQ(p.blocks, 50);
    EXPECT_EQ(p.tool, 2u);
    EXPECT_EQ(p.alive, 1);
    EXPECT_EQ(p.reloading, 0);
    EXPECT_EQ(p.sprint + p.primary_fire + p.up + p.crouch, 0);
    EXPECT_EQ(p.velocity, (Vector3f{0, 0, 0}));
    EXPECT_EQ(p.forward, (Vector3f{0, 0, 0}));
    EXPECT_EQ(p.position, (Vector3f{10, 11, 5 - 2.36f}));
    EXPECT_EQ(p.state, STATE_READY);
    for (uint8_t id = 0; id < 6; ++id)
        EXPECT_EQ(t.sent_to(id, pkt::ID_CREATE_PLAYER).size(), id >= 3 ? 1u : 0u) << int(id);
}

TEST_F(JoinSequence, SpawnHeightOutsideTheMapOrOverAnEmptyColumn) {
    struct Case {
        Vector3f corner;
        float z;
    };
    // (2, 2) is an empty column; (0, 0) is solid from the very top.
    std::fill(s.match.map.column(2, 2), s.match.map.column(2, 2) + 8, BLOCK_REMOVED);
    // Being solid from the top puts the ground of this column at 0, which gives the same -2.36 as
    // the empty column and as a point outside the map.
    std::fill(s.match.map.column(0, 0), s.match.map.column(0, 0) + 8, BLOCK_DEFAULT_SOLID);
    // At -0.5 the point counts as outside; cutting it to 0 would have found the ground at 5. At
    // 15.9 it is still in column 15, the last one inside, and gets 5 - 2.36, while 16 is already
    // outside.
    const Case cases[] = {
        {{-1, 4, 0}, -2.36f}, {{4, -0.5f, 0}, -2.36f}, {{16, 4, 0}, -2.36f},           {{4, 16, 0}, -2.36f},
        {{2, 2, 0}, -2.36f},  {{0, 0, 0}, -2.36f},     {{15.9f, 15.9f, 0}, 5 - 2.36f},
    };
    for (const Case& c : cases) {
        Player& p = t.add_player({.id = 0, .state = STATE_SPAWNING, .team = 0});
        s.match.spawn_box[0] = {c.corner, c.corner};
        join_step(s, p);
        EXPECT_EQ(p.position.z, c.z) << c.corner.x << "," << c.corner.y;
        // The id is freed so that the next case can add its own player 0.
        s.players.remove(0);
    }
}

// For a spectator neither the spawn box nor the reset of the velocity applies. Its team goes over
// the wire as the byte 255.
TEST_F(JoinSequence, SpectatorSpawnsWhereItStands) {
    Player& p = t.add_player({.id = 0, .state = STATE_SPAWNING, .team = TEAM_SPECTATOR, .position = {7, 8, 9}});
    p.velocity = {1, 1, 1};
    join_step(s, p);
    EXPECT_EQ(p.position, (Vector3f{7, 8, 9}));
    EXPECT_EQ(p.velocity, (Vector3f{1, 1, 1}));
    auto c = decode_packet<pkt::CreatePlayer>(t.sent_to(0, pkt::ID_CREATE_PLAYER).at(0).bytes);
    EXPECT_EQ(c.position, (Vector3f{7, 8, 9}));
    EXPECT_EQ(c.team, 255);
}

// A refused CreatePlayer is logged but not repeated, and the player becomes ready all the same.
TEST_F(JoinSequence, RefusedCreatePlayerIsReported) {
    Player& p = t.add_player({.id = 0, .state = STATE_SPAWNING, .team = 0});
    t.capture->refusing = {t.peer(0)};
    t.take_log();
    join_step(s, p);
    EXPECT_NE(t.take_log().find("\e[0;33mWARNING: Failed to send player state\e[0;37m\n"), std::string::npos);
    EXPECT_EQ(p.state, STATE_READY);
}

// The delay is over once the clock reaches 1000 + 5: at 1004 only four seconds have passed, at
// 1005 the player moves on. That pass only changes the state, and the CreatePlayer comes in the
// pass after it.
TEST_F(JoinSequence, RespawnAfterTheDelayThenSpawnInTheNextPass) {
    Player& p = t.add_player({.id = 0, .state = STATE_WAITING_RESPAWN, .team = 0});
    p.death_time = 1000;
    p.respawn_delay = 5;
    t.clock->set_s(1004);
    pass();
    EXPECT_EQ(p.state, STATE_WAITING_RESPAWN);
    t.clock->set_s(1005);
    pass();
    EXPECT_EQ(p.state, STATE_SPAWNING);
    EXPECT_TRUE(t.sent_to(0, pkt::ID_CREATE_PLAYER).empty());
    pass();
    EXPECT_EQ(p.state, STATE_READY);
}

// The name starts at offset 16 and the packet is 32 bytes long, so sixteen characters use up the
// field and leave no room for a terminating zero. A reader must go by the length.
TEST_F(JoinSequence, NameOfSixteenCharactersFillsTheWholeField) {
    Player& p = t.add_player({.id = 0, .state = STATE_SPAWNING, .team = 0, .name = "ABCDEFGHIJKLMNOP"});
    join_step(s, p);
    const SentPacket c = t.sent_to(0, pkt::ID_CREATE_PLAYER).at(0);
    ASSERT_EQ(c.bytes.size(), 32u);
    EXPECT_EQ(std::string(c.bytes.begin() + 16, c.bytes.end()), "ABCDEFGHIJKLMNOP");
}

// ---------------------------------------------------------------------------

class StateDataBytes : public ::testing::Test {
  protected:
    TestServer t;
    Server& s = t.server;
    Player* p = nullptr;
    // The values differ from each other so that a swapped or shifted field can't go unnoticed. One
    // team name is shorter than its ten-byte field and the other longer, to show both the padding
    // and the cut.
    void SetUp() override {
        p = &t.add_player({.id = 6, .state = STATE_MAP_SENT, .team = TEAM_SPECTATOR});
        s.match.fog_color = {1, 2, 3};
        s.config.team1_color = Color{4, 5, 6};
        s.config.team2_color = Color{7, 8, 9};
        s.config.team1_name = "Blue";
        s.config.team2_name = "AVeryLongTeam";
        s.match.team_score = {3, 4};
        s.match.score_limit = 10;
        s.match.intel_position = {Vector3f{1.5f, 2.5f, 3.5f}, Vector3f{4.5f, 5.5f, 6.5f}};
        s.match.base_position = {Vector3f{7, 8, 9}, Vector3f{10, 11, 12}};
        s.match.intel_holder = {21, 22};
    }
    Bytes state_data() {
        t.clear_sent();
        join_step(s, *p);
        // The step has moved the player on, so the state is put back. Without this a second call,
        // as in the loops below, would send nothing.
        p->state = STATE_MAP_SENT;
        auto sent = t.sent_to(6, pkt::ID_STATE_DATA);
        EXPECT_EQ(sent.size(), 1u);
        return sent.empty() ? Bytes{} : sent[0].bytes;
    }
    static Bytes floats(std::initializer_list<float> fs) {
        Bytes out;
        for (float f : fs) {
            uint8_t b[4];
            std::memcpy(b, &f, 4);  // the test machine is little-endian, as the wire is
            out.insert(out.end(), b, b + 4);
        }
        return out;
    }
    // A carried intel's field is as long as a position's three floats: the holder's id and then
    // eleven bytes of 0xFF. The fields after it keep their offsets either way.
    static Bytes holder(uint8_t id) {
        Bytes out(12, 0xFF);
        out[0] = id;
        return out;
    }
};

// The offsets follow from the sizes: id and player at 0 and 1, three colours from 2, two names of
// ten bytes from 11, the mode at 31, scores and limit from 32, the intel flags at 35, two intel
// fields of 12 bytes from 36, the bases from 60, and twenty zero bytes up to 104.
TEST_F(StateDataBytes, FixedPart) {
    Bytes b = state_data();
    ASSERT_EQ(b.size(), 104u);
    EXPECT_EQ(b[0], 15);
    EXPECT_EQ(b[1], 6);
    EXPECT_EQ(Bytes(b.begin() + 2, b.begin() + 11), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    // The length is given because a string built from the literal alone would end at its first
    // zero byte, and the padding would not be compared.
    EXPECT_EQ(std::string(b.begin() + 11, b.begin() + 21), std::string("Blue\0\0\0\0\0\0", 10));
    EXPECT_EQ(std::string(b.begin() + 21, b.begin() + 31), "AVeryLongT");
    EXPECT_EQ(Bytes(b.begin() + 32, b.begin() + 35), (Bytes{3, 4, 10}));
    EXPECT_EQ(Bytes(b.begin() + 60, b.begin() + 84), floats({7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(Bytes(b.begin() + 84, b.end()), Bytes(20, 0));
}

// Mode 1 is sent as it is, and the larger values tried here go out as 0, so a client is not told
// of a mode beyond these two.
TEST_F(StateDataBytes, GameModeOnlyZeroOrOne) {
    const std::pair<uint32_t, uint8_t> cases[] = {{0, 0}, {1, 1}, {2, 0}, {3, 0}, {77, 0}};
    for (auto [mode, sent] : cases) {
        s.match.game_mode = mode;
        EXPECT_EQ(state_data().at(31), sent) << mode;
    }
}

TEST_F(StateDataBytes, IntelFlagsAndFields) {
    struct Case {
        uint8_t held0, held1, flags;
        Bytes field1, field2;
    };
    // Bit 0 of the flags decides the first field: set, it carries intel_position[0], clear,
    // intel_holder[1]. Bit 1 does the same for the second field with intel_position[1] and
    // intel_holder[0]. When both are held, the flags are 2, the same as for held0 alone.
    const Case cases[] = {
        {0, 0, 0, holder(22), holder(21)},
        {1, 0, 2, holder(22), floats({4.5f, 5.5f, 6.5f})},
        {0, 1, 1, floats({1.5f, 2.5f, 3.5f}), holder(21)},
        {1, 1, 2, holder(22), floats({4.5f, 5.5f, 6.5f})},
    };
    for (const Case& c : cases) {
        s.match.intel_held = {c.held0, c.held1};
        Bytes b = state_data();
        ASSERT_EQ(b.size(), 104u);
        EXPECT_EQ(b[35], c.flags) << int(c.held0) << int(c.held1);
        // The flags are also stored in the match, not just written to the packet, so sending the
        // state data changes shared server state.
        EXPECT_EQ(s.match.intel_flags, c.flags);
        EXPECT_EQ(Bytes(b.begin() + 36, b.begin() + 48), c.field1) << int(c.held0) << int(c.held1);
        EXPECT_EQ(Bytes(b.begin() + 48, b.begin() + 60), c.field2) << int(c.held0) << int(c.held1);
    }
}

// ---------------------------------------------------------------------------

class MapCacheTest : public JoinSequence {};

// Two joiners in one pass raise the counter by one. Comparing the shared pointers shows that both
// queues refer to the same buffers; equal contents alone would not prove that.
TEST_F(MapCacheTest, JoinersInOnePassShareOneCompressionAndItsBuffers) {
    Player& a = joiner(0);
    Player& b = joiner(1);
    const uint64_t before = s.map_cache.compressions;
    pass();
    EXPECT_EQ(s.map_cache.compressions, before + 1);
    ASSERT_EQ(a.map_chunks.size(), b.map_chunks.size());
    for (size_t i = 0; i < a.map_chunks.size(); ++i)
        EXPECT_EQ(a.map_chunks[i].packet.shared(), b.map_chunks[i].packet.shared());
    pass();
    EXPECT_EQ(received_stream(0), world_stream());
    EXPECT_EQ(received_stream(1), world_stream());
}

TEST_F(MapCacheTest, WarmJoinSendsTheSameBytesAndSetsTheStreamSize) {
    joiner(0);
    pass();
    pass();
    const uint64_t after_first = s.map_cache.compressions;
    // A wrong size is planted so that the check below fails if the step sets vxl_size only when it
    // really compresses.
    s.match.map.vxl_size = 1;
    joiner(1);
    pass();
    EXPECT_EQ(s.map_cache.compressions, after_first);
    EXPECT_EQ(s.match.map.vxl_size, map_write_vxl(s.match.map).size());
    pass();
    EXPECT_EQ(received_map(1), received_map(0));
    EXPECT_EQ(received_stream(1), world_stream());
}

TEST_F(MapCacheTest, ABlockChangeMakesTheNextJoinerCompressAfresh) {
    joiner(0);
    pass();
    pass();
    map_set_block(s.match.map, 3, 3, 2, 0x123456);
    // The counter is read after the block was changed, so the one compression counted belongs to
    // the second join and not to the change itself.
    const uint64_t before = s.map_cache.compressions;
    joiner(1);
    pass();
    pass();
    EXPECT_EQ(s.map_cache.compressions, before + 1);
    EXPECT_NE(received_map(1), received_map(0));
    EXPECT_EQ(received_stream(1), world_stream());
}

TEST_F(MapCacheTest, AWorldResetSharesOneCompressionOfTheNewMap) {
    for (uint8_t id = 0; id < 3; ++id) t.add_player({.id = id, .state = STATE_READY, .team = uint8_t(id % 2)});
    pass();  // warms nothing: nobody is joining
    joiner(3);
    pass();
    pass();
    const Bytes old_map = received_stream(3);

    // The reset: a new map loaded into the store, every connected player back to state 1.
    Map other;
    other.size_x = other.size_y = 16;
    other.size_z = 8;
    other.blocks.assign(16 * 16 * 8, BLOCK_REMOVED);
    // The ground starts between 2 and 5 depending on the column, and the colour holds x * 16 + y,
    // which is different for each column. The stream therefore can't be equal to that of the flat
    // map.
    for (int x = 0; x < 16; ++x)
        for (int y = 0; y < 16; ++y)
            for (int z = 2 + (x + y) % 4; z < 8; ++z) other.column(x, y)[z] = 0x01000000u | uint32_t(x * 16 + y);
    // The loader reads from a file, so the new map is written to a temporary one first, which is
    // removed as soon as it has been loaded.
    const Bytes vxl = map_write_vxl(other);
    char path[] = "/tmp/join_reset_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, vxl.data(), vxl.size()), ssize_t(vxl.size()));
    close(fd);
    t.take_log();
    ASSERT_TRUE(map_load_vxl(s.match.map, path, "other", 16, 16, 8));
    unlink(path);
    // All four players start over together, including the three that were already playing. A cache
    // that still held the old stream would now send it to each of them.
    s.players.for_each([](Player& p) { p.state = STATE_CONNECTED; });
    t.clear_sent();

    const uint64_t before = s.map_cache.compressions;
    pass();
    EXPECT_EQ(s.map_cache.compressions, before + 1);
    pass();
    const Bytes expected = world_stream();
    EXPECT_NE(expected, old_map);
    for (uint8_t id = 0; id < 4; ++id) {
        EXPECT_EQ(received_stream(id), expected) << int(id);
        EXPECT_EQ(received_map(id), received_map(0)) << int(id);  // one compression for all
    }
}

// A request that comes before the game state was sent (one a client sent
// before a reset started its join again, or from a client that skips the
// download) does not put the player into a world it was never sent.
TEST_F(JoinSequence, AJoinRequestBeforeTheGameStateIsIgnored) {
    // Three states in two request forms make six cases, and each takes a new player, ids 0 to 5,
    // so nothing carries over from one case to the next. The last part uses id 6.
    uint8_t id = 0;
    for (uint32_t state : {STATE_CONNECTED, STATE_MAP_SENDING, STATE_MAP_SENT}) {
        for (bool short_form : {false, true}) {
            SCOPED_TRACE(testing::Message() << "state " << state << (short_form ? ", short" : ", full"));
            Player& p = joiner(id);
            p.state = state;
            t.clear_sent();
            if (short_form) {
                pkt::ShortPlayerData request;
                request.team = 1;
                t.deliver(on_short_player_data, p, request);
            } else {
                pkt::JoinRequest request;
                request.team = 1;
                request.name.value = "Early";
                t.deliver(on_join_request, p, request);
            }
            // Being ignored means all three: the state is kept, the requested team 1 is not taken
            // over, and nothing is sent, not even the welcome texts.
            EXPECT_EQ(p.state, state);
            EXPECT_EQ(p.team, TEAM_SPECTATOR);
            EXPECT_TRUE(t.sent_to(id).empty());
            ++id;
        }
    }
    // Once it was sent, the same request is taken.
    Player& p = joiner(id);
    p.state = STATE_GAME_STATE_SENT;
    pkt::JoinRequest request;
    request.team = 1;
    request.name.value = "OnTime";
    t.deliver(on_join_request, p, request);
    EXPECT_EQ(p.state, STATE_SPAWNING);
    EXPECT_EQ(p.team, 1);
}
