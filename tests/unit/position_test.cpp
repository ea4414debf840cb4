/*
 * Delivers position, orientation, input and colour packets to their handlers as if a player had
 * sent them, then checks that player's record and the packets that go out in answer. Each test,
 * and each row of a table, builds its own TestServer, so no record or sent packet carries over.
 * Players are added first, in the state, team and place the rule under test depends on; then a
 * packet is delivered, and the results are read from the record, the sent packets and the log. The
 * last test calls send_position directly, without an incoming packet.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fixture.h"
#include "game/position.h"
#include "protocol/packets.h"

namespace {

// Every ordered comparison with NaN is false, so a check that only rejects distances of 3 or more
// would let it through; the tables demand that it is refused.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

pkt::PositionData position(float x, float y, float z) { return {.position = {x, y, z}}; }
pkt::OrientationData orientation(float x, float y, float z) { return {.forward = {x, y, z}}; }

// A report is taken when it lies less than 3 blocks from the stored (10, 20, 30). The diagonal row
// moves 1.7 on each axis, and 1.7 * sqrt(3) is about 2.94, so it passes. For 3e38 the squared
// distance exceeds the float range, and the report must still count as far.
TEST(PositionReport, NearIsTakenFarIsCorrected) {
    struct Case {
        const char* name;
        // The rows vary the state to show that distance decides: a dead player's near report is
        // taken and a loading player's far one is corrected.
        uint32_t state;
        Vector3f reported;
        bool accepted;
    } cases[] = {
        {"2.99 blocks away", STATE_READY, {12.99f, 20, 30}, true},
        {"3 blocks away", STATE_READY, {13, 20, 30}, false},
        {"diagonal below 3", STATE_READY, {11.7f, 21.7f, 31.7f}, true},
        {"dead player, near", STATE_WAITING_RESPAWN, {10, 20, 32.5f}, true},
        {"loading player, far", STATE_MAP_SENDING, {0, 0, 0}, false},
        {"not a number", STATE_READY, {NaN, 20, 30}, false},
        {"infinite", STATE_READY, {10, -INF, 30}, false},
        {"distance overflows", STATE_READY, {3e38f, 20, 30}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer t;
        Player& p = t.add_player({.id = 3, .state = c.state, .position = {10, 20, 30}});
        t.deliver(on_position_data, p, position(c.reported.x, c.reported.y, c.reported.z));
        auto sent = t.sent_to(3, pkt::ID_POSITION_DATA);
        if (c.accepted) {
            EXPECT_EQ(p.position, c.reported);
            EXPECT_TRUE(sent.empty());
        } else {
            EXPECT_EQ(p.position, (Vector3f{10, 20, 30}));
            // A refused report draws exactly one packet back to the sender, carrying the position
            // the server kept.
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(decode_packet<pkt::PositionData>(sent[0].bytes).position, (Vector3f{10, 20, 30}));
        }
    }
}

TEST(PositionReport, ShortPacketReadsZeros) {
    TestServer t;
    // (1, 1, 1) is about 1.73 blocks from the origin, so the zeros read for the missing floats
    // pass the distance rule and are stored.
    Player& p = t.add_player({.id = 0, .position = {1, 1, 1}});
    t.deliver(on_position_data, p, std::vector<uint8_t>{pkt::ID_POSITION_DATA});
    EXPECT_EQ(p.position, (Vector3f{0, 0, 0}));
}

// Only vectors longer than 1 are scaled: (3, 4, 0) has length 5 and becomes (0.6, 0.8, 0), while
// length 0.5 stays as sent. Two components of 3e38 have a length near 4.2e38, beyond the largest
// float, so the length cannot be held in one.
TEST(OrientationReport, NormalisesAndDerivesAxes) {
    struct Case {
        const char* name;
        Vector3f sent;
        // For ignored rows this is (1, 0, 0), the forward axis a fresh player already has.
        Vector3f forward;
    } cases[] = {
        {"long vector is normalised", {3, 4, 0}, {0.6f, 0.8f, 0}},
        {"short vector is kept", {0.3f, 0.4f, 0}, {0.3f, 0.4f, 0}},
        {"components summing to 0 are ignored", {0.6f, -0.6f, 0}, {1, 0, 0}},
        {"zero is ignored", {0, 0, 0}, {1, 0, 0}},
        {"not a number is ignored", {NaN, 0.5f, 0}, {1, 0, 0}},
        {"infinity is ignored", {INF, 0, 0}, {1, 0, 0}},
        {"huge finite values normalise", {3e38f, 0, 0}, {1, 0, 0}},
        {"huge beyond the float range normalise", {3e38f, 3e38f, 0}, {0.70710677f, 0.70710677f, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer t;
        Player& p = t.add_player({.id = 0});
        t.deliver(on_orientation_data, p, orientation(c.sent.x, c.sent.y, c.sent.z));
        // Scaling rounds, so the components are compared within a few units in the last place, not
        // bit for bit.
        EXPECT_FLOAT_EQ(p.forward.x, c.forward.x);
        EXPECT_FLOAT_EQ(p.forward.y, c.forward.y);
        EXPECT_FLOAT_EQ(p.forward.z, c.forward.z);
    }

    TestServer t;
    Player& p = t.add_player({.id = 0});
    t.deliver(on_orientation_data, p, orientation(0, -3, 4));
    EXPECT_FLOAT_EQ(p.forward.y, -0.6f);
    EXPECT_FLOAT_EQ(p.forward.z, 0.8f);
    // Strafe is the horizontal right-hand side, height forward x strafe.
    EXPECT_FLOAT_EQ(p.strafe.x, 1.0f);
    EXPECT_FLOAT_EQ(p.strafe.y, 0.0f);
    // With forward (0, -0.6, 0.8) and strafe (1, 0, 0), the cross product is (0, 0.8 * 1, 0.6 *
    // 1).
    EXPECT_FLOAT_EQ(p.height.x, 0.0f);
    EXPECT_FLOAT_EQ(p.height.y, 0.8f);
    EXPECT_FLOAT_EQ(p.height.z, 0.6f);
}

TEST(OrientationReport, StraightDownKeepsFiniteAxes) {
    TestServer t;
    Player& p = t.add_player({.id = 0});
    // A level look first, so that strafe and height hold known finite values for the vertical look
    // to keep.
    t.deliver(on_orientation_data, p, orientation(0.6f, 0.8f, 0));
    Vector3f strafe = p.strafe, height = p.height;
    // With no horizontal part, strafe would be a division of 0 by 0. The old axes stay, and only
    // forward changes.
    t.deliver(on_orientation_data, p, orientation(0, 0, 1));
    EXPECT_EQ(p.forward, (Vector3f{0, 0, 1}));
    EXPECT_EQ(p.strafe, strafe);
    EXPECT_EQ(p.height, height);
    // A horizontal part too small to square keeps them as well.
    t.deliver(on_orientation_data, p, orientation(1e-30f, 0, 1));
    // 1e-30 squared is 1e-60, which a float rounds to 0, so testing the components for zero would
    // not be enough to avoid the division.
    EXPECT_TRUE(std::isfinite(p.strafe.x) && std::isfinite(p.strafe.y));
    EXPECT_TRUE(std::isfinite(p.height.x) && std::isfinite(p.height.z));
}

TEST(InputReport, StoresKeysOfTheSenderOnly) {
    TestServer t;
    Player& p = t.add_player({.id = 2});
    // Bits are read from the lowest up: 1010'1001 sets bits 0, 3, 5 and 7, which are up, right,
    // crouch and sprint.
    t.deliver(on_input_data, p, pkt::InputData{.player_id = 2, .keys = 0b1010'1001});
    EXPECT_EQ(p.input_byte, 0b1010'1001);
    EXPECT_EQ(p.up, 1);
    EXPECT_EQ(p.down, 0);
    EXPECT_EQ(p.left, 0);
    EXPECT_EQ(p.right, 1);
    EXPECT_EQ(p.jump, 0);
    EXPECT_EQ(p.crouch, 1);
    EXPECT_EQ(p.sneak, 0);
    EXPECT_EQ(p.sprint, 1);
    t.take_log();

    t.deliver(on_input_data, p, pkt::InputData{.player_id = 5, .keys = 0xFF});
    // A foreign id is logged and its keys are dropped; had 0xFF been stored, every key would now
    // be down.
    EXPECT_EQ(p.input_byte, 0b1010'1001);
    EXPECT_NE(t.take_log().find("Assigned ID: 2 doesnt match sent ID: 5 in Input packet"), std::string::npos);

    // The id is right this time, so it is the state alone that makes the handler leave the keys as
    // they were.
    p.state = STATE_WAITING_RESPAWN;
    t.deliver(on_input_data, p, pkt::InputData{.player_id = 2, .keys = 0xFF});
    EXPECT_EQ(p.input_byte, 0b1010'1001);
}

// The range is strict, under 132 blocks, and lifted when either side is a spectator. The
// recipient's state counts as well: one still loading the map gets nothing, even 1 block away.
TEST(InputReport, RelayedWithinRangeOrToAndFromSpectators) {
    struct Case {
        const char* name;
        uint32_t sender_team, recipient_team;
        uint32_t recipient_state;
        float dx;
        bool relayed;
    } cases[] = {
        {"131.9 apart", 0, 1, STATE_READY, 131.9f, true},
        {"132 apart", 0, 1, STATE_READY, 132.0f, false},
        {"132 apart, spectating sender", TEAM_SPECTATOR, 1, STATE_READY, 132.0f, true},
        {"132 apart, spectating recipient", 0, TEAM_SPECTATOR, STATE_READY, 132.0f, true},
        {"recipient choosing a team", 0, 1, STATE_GAME_STATE_SENT, 1.0f, true},
        {"recipient loading the map", 0, 1, STATE_MAP_SENT, 1.0f, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer t;
        Player& s = t.add_player({.id = 0, .team = c.sender_team, .position = {0, 0, 10}});
        // The two stand 40 apart in z. At 131.9 across, the full distance would be about 137.8,
        // yet the row expects a relay, so height does not count.
        t.add_player({.id = 1, .state = c.recipient_state, .team = c.recipient_team, .position = {c.dx, 0, 50}});
        t.deliver(on_input_data, s, pkt::InputData{.player_id = 0, .keys = 0x11});
        auto sent = t.sent_to(1, pkt::ID_INPUT_DATA);
        ASSERT_EQ(sent.size(), c.relayed ? 1u : 0u);
        if (c.relayed) {
            auto in = decode_packet<pkt::InputData>(sent[0].bytes);
            EXPECT_EQ(in.player_id, 0);
            EXPECT_EQ(in.keys, 0x11);
        }
        EXPECT_TRUE(t.sent_to(0).empty());
    }
}

TEST(ColorReport, StoredAndRelayed) {
    TestServer t;
    Player& p = t.add_player({.id = 0});
    t.add_player({.id = 1, .state = STATE_GAME_STATE_SENT});
    t.add_player({.id = 2, .state = STATE_CONNECTED});
    // Unlike the input packet, a wrong id here is only logged: the colour is still stored for the
    // player who sent it.
    t.deliver(on_set_color, p, pkt::SetColor{.player_id = 7, .color = {1, 2, 3}});
    EXPECT_EQ(p.color, (Color{1, 2, 3}));
    EXPECT_NE(t.take_log().find("doesnt match sent ID: 7 in set color packet"), std::string::npos);
    auto sent = t.sent_to(1, pkt::ID_SET_COLOR);
    ASSERT_EQ(sent.size(), 1u);
    auto out = decode_packet<pkt::SetColor>(sent[0].bytes);
    // The relay carries the sender's real id, not the 7 it claimed, so nobody can recolour another
    // player.
    EXPECT_EQ(out.player_id, 0);
    EXPECT_EQ(out.color, (Color{1, 2, 3}));
    EXPECT_TRUE(t.sent_to(0).empty());
    EXPECT_TRUE(t.sent_to(2).empty());

    // Fewer than three colour bytes: all three are 0.
    t.deliver(on_set_color, p, std::vector<uint8_t>{pkt::ID_SET_COLOR, 0, 9, 9});
    // The colour was (1, 2, 3) before, so zeros show that the short packet was applied, and that
    // its two 9s were not taken as a partial colour.
    EXPECT_EQ(p.color, (Color{0, 0, 0}));
}

TEST(SendPosition, GoesToThatPlayerOnly) {
    TestServer t;
    Player& p = t.add_player({.id = 4});
    t.add_player({.id = 5});
    send_position(t.server, p, {1.5f, 2.5f, 3.5f});
    auto sent = t.sent_to(4, pkt::ID_POSITION_DATA);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(decode_packet<pkt::PositionData>(sent[0].bytes).position, (Vector3f{1.5f, 2.5f, 3.5f}));
    // Sent reliably, so the transport resends it if it is lost.
    EXPECT_TRUE(sent[0].reliable);
    EXPECT_TRUE(t.sent_to(5).empty());
}

}  // namespace
