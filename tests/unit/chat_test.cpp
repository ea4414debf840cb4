/*
 * Feeds raw chat packets to the server's handler and checks three results: the packets each player
 * is sent, the log text, and the sender's pace, spam and mute fields. Time comes from a clock the
 * tests move by hand, so the limits on pace and spam are checked to the nanosecond. Captured
 * packets and log text pile up until a test clears or takes them, so the order of those calls
 * decides what a check sees. Two further tests cover the object move broadcast and the colour
 * notice to a single player.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "game/chat.h"
#include "game/intel.h"
#include "game/position.h"
#include "protocol/packets.h"

namespace {

// The tests compare these texts whole, so a change in the server's wording has to be repeated
// here.
constexpr const char* TOO_FAST = "WARNING: You sent last message too fast and thus was not sent out to players";
constexpr const char* UNREADABLE = "WARNING: The message you sent contained unreadable characters and thus was ignored";
constexpr const char* MUTED =
    "SERVER: You have been muted for excessive spam. If you feel like this is a mistake contact staff via /admin "
    "command";

// Keeps one sender and three onlookers who differ in team and state, so that a single line shows
// who is reached and who is left out.
class Chat : public ::testing::Test {
  protected:
    TestServer t;
    // Bound to a member of t, so t must stay declared above it.
    Server& s = t.server;
    Player* sender = nullptr;

    void SetUp() override {
        // The pointer is taken before more players are added and used afterwards, so it relies on
        // add_player leaving earlier players where they are.
        sender = &t.add_player({.id = 0, .state = STATE_READY, .team = 0, .name = "Ann"});
        t.add_player({.id = 1, .state = STATE_WAITING_RESPAWN, .team = 0});
        t.add_player({.id = 2, .state = STATE_SPAWNING, .team = 1});
        t.add_player({.id = 3, .state = STATE_GAME_STATE_SENT, .team = 0});  // not in the game yet
        // Drops whatever the setup logged, so a test's first take_log holds only its own lines.
        t.take_log();
    }
    // Builds the packet by hand: id 17, the sender's id, the chat type, the text. Leaving out the
    // final zero gives the unterminated form a client may send.
    void say(const std::string& text, uint8_t type = 0, bool terminate = true) {
        std::vector<uint8_t> b{17, sender->id, type};
        b.insert(b.end(), text.begin(), text.end());
        if (terminate) b.push_back(0);
        t.deliver(on_chat_message, *sender, b);
    }
    // Player chat relayed to a player (system texts have type 2).
    std::vector<std::vector<uint8_t>> relayed_to(uint8_t id) {
        std::vector<std::vector<uint8_t>> out;
        for (auto& p : t.sent_to(id, pkt::ID_CHAT_MESSAGE))
            if (p.bytes.size() >= 3 && p.bytes[2] != 2) out.push_back(p.bytes);
        return out;
    }
    // The counterpart of relayed_to: keeps only type 2 and decodes the text, since these checks
    // are about wording and order rather than raw bytes.
    std::vector<std::string> system_texts_to(uint8_t id) {
        std::vector<std::string> out;
        for (auto& p : t.sent_to(id, pkt::ID_CHAT_MESSAGE))
            if (p.bytes.size() >= 3 && p.bytes[2] == 2)
                out.push_back(decode_packet<pkt::ChatMessage>(p.bytes).text.value);
        return out;
    }
    // Counts the copies sent back to player 0, which works because a sender receives their own
    // global lines.
    size_t relayed_count() { return relayed_to(0).size(); }
    void later(uint64_t ns) { t.clock->advance_ns(ns); }
};

std::vector<std::vector<uint8_t>> one(const std::vector<uint8_t>& packet) { return {packet}; }

// The packet expected on the wire, always with exactly one closing zero, whatever form the sender
// used.
std::vector<uint8_t> chat_bytes(uint8_t id, uint8_t type, const std::string& text) {
    std::vector<uint8_t> b{17, id, type};
    b.insert(b.end(), text.begin(), text.end());
    b.push_back(0);
    return b;
}

}  // namespace

TEST_F(Chat, GlobalReachesEveryoneInTheGameWithOneTerminator) {
    say("hello all");
    const auto expected = chat_bytes(0, 0, "hello all");
    for (uint8_t id : {0, 1, 2}) EXPECT_EQ(relayed_to(id), one(expected)) << int(id);
    EXPECT_TRUE(t.sent_to(3).empty());
    EXPECT_NE(t.take_log().find("\e[0;36mINFO: Player Ann (#0) (Global) said: hello all\e[0;37m\n"), std::string::npos);
}

TEST_F(Chat, UnterminatedTextGetsTheTerminatorAndLongTextIsCut) {
    say("no end", 0, false);
    EXPECT_EQ(relayed_to(1), one(chat_bytes(0, 0, "no end")));
    // Half a second is more than the 0.4 s pace, so the next line is not refused as too fast.
    later(500'000'000);
    t.clear_sent();
    // Of 3000 characters 2048 are kept and the zero comes after them, so the relayed packet has 3
    // + 2048 + 1 = 2052 bytes.
    say(std::string(3000, 'x'), 0, false);
    EXPECT_EQ(relayed_to(1), one(chat_bytes(0, 0, std::string(2048, 'x'))));
}

TEST_F(Chat, TeamReachesTheSendersTeamOnly) {
    say("push left", 1);
    EXPECT_EQ(relayed_to(0), one(chat_bytes(0, 1, "push left")));
    // Player 1 is waiting to respawn and still gets team chat; player 3 shares the team but has
    // not entered the game.
    EXPECT_EQ(relayed_to(1).size(), 1u);
    EXPECT_TRUE(relayed_to(2).empty());
    EXPECT_TRUE(t.sent_to(3).empty());
    EXPECT_NE(t.take_log().find("(Team) said: push left"), std::string::npos);
}

TEST_F(Chat, OtherTypesAreLoggedButNotRelayed) {
    const std::pair<uint8_t, const char*> cases[] = {{2, "(System)"}, {3, "(Unknown)"}, {255, "(Unknown)"}};
    for (auto [type, label] : cases) {
        later(500'000'000);
        say("psst", type);
        EXPECT_NE(t.take_log().find(std::string(label) + " said: psst"), std::string::npos) << int(type);
    }
    // Looks at all captured packets, because relayed_to would hide a relayed line of type 2.
    EXPECT_TRUE(t.capture->sent.empty());
}

TEST_F(Chat, WrongIdIsReportedAndTheLineStillGoesOut) {
    t.deliver(on_chat_message, *sender, chat_bytes(9, 0, "hi"));
    EXPECT_NE(t.take_log().find("WARNING: Assigned ID: 0 doesnt match sent ID: 9 in message packet"),
              std::string::npos);
    // The relayed packet carries the assigned id 0, not the 9 that was sent, so a client cannot
    // speak under another player's id.
    EXPECT_EQ(relayed_to(2), one(chat_bytes(0, 0, "hi")));
}

TEST_F(Chat, NothingWhileNoPeerIsConnected) {
    s.connected_count = 0;
    say("anyone?");
    EXPECT_TRUE(t.capture->sent.empty());
    EXPECT_EQ(t.take_log(), "");
    // The handler leaves before it records a time, so the ignored line does not count against the
    // pace.
    EXPECT_EQ(sender->last_chat_ns, 0u);
}

TEST_F(Chat, PaceBoundary) {
    say("one");
    later(399'999'999);
    say("two");
    EXPECT_EQ(relayed_count(), 1u);
    EXPECT_EQ(system_texts_to(0), (std::vector<std::string>{TOO_FAST}));
    EXPECT_EQ(t.take_log().find("said: two"), std::string::npos);  // not logged either
    // The refused line must not restart the wait: 399 999 999 + 1 ns is measured from "one".
    // Measured from "two" it would be 1 ns and "three" would be refused.
    later(1);                                                      // 400 000 000 after the last line that went out
    say("three");
    EXPECT_EQ(relayed_count(), 2u);
}

TEST_F(Chat, StaffSkipsThePaceWithoutMovingIt) {
    sender->permissions = 1u << ROLE_GUARD;
    say("one");
    const uint64_t first = sender->last_chat_ns;
    later(1'000'000);
    say("two");
    EXPECT_EQ(relayed_count(), 2u);
    // The second line went out and the recorded time stayed the same, so staff lines leave the
    // pace mark alone.
    EXPECT_EQ(sender->last_chat_ns, first);

    // The trusted role alone is not staff.
    sender->permissions = 1u << ROLE_TRUSTED;
    later(1'000'000);
    say("three");
    EXPECT_EQ(relayed_count(), 2u);
}

TEST_F(Chat, SixthLineInsideTheWindowMutes) {
    t.add_player({.id = 5, .state = STATE_READY, .team = 1});
    t.server.players.get(5)->permissions = 1u << ROLE_ADMIN;
    // Lines at 0, 0.4, 0.8, 1.2, 1.6 s go out; the sixth at 1.999999999 s is
    // still inside the window opened by the first.
    for (int i = 0; i < 5; ++i) {
        say("line");
        later(400'000'000);
    }
    EXPECT_EQ(relayed_count(), 5u);
    EXPECT_EQ(sender->muted, 0);
    // The loop leaves the clock 2.0 s after the first line; one step back puts the sixth line on
    // the last nanosecond that still mutes.
    t.clock->set_ns(t.clock->now_ns() - 1);  // 1.999999999 s after the first line
    say("six");
    EXPECT_EQ(sender->muted, 1);
    // Muting also sets the count back to zero.
    EXPECT_EQ(sender->spam_count, 0);
    EXPECT_EQ(relayed_count(), 5u);
    // Also under 0.4 s after the fifth: the player is muted and told the line was too fast.
    EXPECT_EQ(system_texts_to(0), (std::vector<std::string>{MUTED, TOO_FAST}));
    // The admin is on the other team, so the notice to staff does not depend on the sender's team.
    EXPECT_EQ(system_texts_to(5), (std::vector<std::string>{"WARNING: Player Ann (#0) is trying to spam. Muting."}));
    const std::string log = t.take_log();
    EXPECT_NE(log.find("INFO: WARNING: Player Ann (#0) is trying to spam. Muting."), std::string::npos);
    EXPECT_EQ(log.find("said: six"), std::string::npos);

    // Muted from now on: lines are logged and reach nobody.
    later(400'000'000);
    say("seven");
    EXPECT_EQ(relayed_count(), 5u);
    EXPECT_NE(t.take_log().find("said: seven"), std::string::npos);
}

TEST_F(Chat, SixthLineJustOutsideTheWindowDoesNotMute) {
    for (int i = 0; i < 5; ++i) {
        say("line");
        later(400'000'000);
    }
    // 2.000000000 s after the window opened: more than 1 999 999 999 ns.
    say("six");
    EXPECT_EQ(sender->muted, 0);
    EXPECT_EQ(relayed_count(), 6u);
}

// Six lines at 0, 50, 100, 150, 200 and 250 ms: only the first goes out, yet the sixth mutes, so
// refused lines are counted as well.
TEST_F(Chat, TooFastLinesCountTowardsTheSpam) {
    for (int i = 0; i < 6; ++i) {
        say("flood");
        later(50'000'000);
    }
    EXPECT_EQ(sender->muted, 1);
    EXPECT_EQ(relayed_count(), 1u);
}

TEST_F(Chat, StaffAndMutedPlayersRestartTheWindow) {
    sender->permissions = 1u << ROLE_MODERATOR;
    // Eight lines within 7 microseconds would break both the pace and the six-line limit for an
    // ordinary player.
    for (int i = 0; i < 8; ++i) {
        say("staff talk");
        later(1'000);
    }
    EXPECT_EQ(sender->muted, 0);
    EXPECT_EQ(relayed_count(), 8u);
}

TEST_F(Chat, UnreadableBytesRefuseTheLine) {
    struct Case {
        char byte;
        bool refused;
    };
    // Tab, 0x1f and 0x7f are refused while 0x01 and 0x08 pass. The bytes 0x80 and 0xff are
    // negative where char is signed, so a plain "less than space" comparison would wrongly catch
    // them.
    const Case cases[] = {{'\x09', true},  {'\x1f', true},  {'\x7f', true},  {'\x01', false},
                          {'\x08', false}, {'\x80', false}, {'\xff', false}, {' ', false}};
    for (const Case& c : cases) {
        later(500'000'000);
        t.clear_sent();
        t.take_log();
        say(std::string("a") + c.byte + "b");
        const std::string log = t.take_log();
        EXPECT_EQ(relayed_count(), c.refused ? 0u : 1u) << int(uint8_t(c.byte));
        if (c.refused) {
            EXPECT_EQ(system_texts_to(0), (std::vector<std::string>{UNREADABLE}));
            EXPECT_NE(log.find("\e[0;33mWARNING: Player Ann (#0) tried to send message containing unreadable "
                               "character. Message ignored\e[0;37m\n"),
                      std::string::npos);
            EXPECT_EQ(log.find("said:"), std::string::npos);
        }
    }
}

TEST_F(Chat, LoginLinesAreLoggedWithoutTheirArguments) {
    // The command is matched without regard to case but logged as typed, and only as a whole word:
    // "/logins are fine" keeps its full text.
    const std::pair<std::string, std::string> cases[] = {
        {"/login admin hunter2", "/login"},       {"/LoGiN admin hunter2", "/LoGiN"}, {"/login", "/login"},
        {"/logins are fine", "/logins are fine"}, {"/kick #3 spam", "/kick #3 spam"},
    };
    for (auto& [line, shown] : cases) {
        later(500'000'000);
        say(line);
        const std::string log = t.take_log();
        // The colour reset straight after the expected text proves that nothing else was logged
        // behind it.
        EXPECT_NE(log.find("said: " + shown + "\e[0;37m\n"), std::string::npos) << log;
        EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
    }
    EXPECT_EQ(relayed_count(), 0u);  // commands are never chat
}

TEST_F(Chat, MutedPlayerIsLoggedButReachesNobody) {
    sender->muted = 1;
    say("/help");
    later(500'000'000);
    say("can you hear me");
    // Covers replies to the sender too: a muted player's "/help" gets no answer.
    EXPECT_TRUE(t.capture->sent.empty());
    const std::string log = t.take_log();
    EXPECT_NE(log.find("said: /help"), std::string::npos);
    EXPECT_NE(log.find("said: can you hear me"), std::string::npos);
}

// ---------------------------------------------------------------------------

TEST(GameObjects, MoveObjectGoesToEveryoneInTheGame) {
    TestServer t;
    // Uses the id as the state as well, so the eight players stand in states 0 to 7 and one loop
    // checks them all.
    for (uint8_t id = 0; id < 8; ++id) t.add_player({.id = id, .state = id, .team = 0});
    move_object(t.server, 1, 1, Vector3f{1, 2, 3});
    for (uint8_t id = 0; id < 8; ++id) {
        auto sent = t.sent_to(id, pkt::ID_MOVE_OBJECT);
        // States 4 and above count as in the game; the lower ones are sent nothing.
        ASSERT_EQ(sent.size(), id >= 4 ? 1u : 0u) << int(id);
        if (!sent.empty()) {
            EXPECT_EQ(sent[0].bytes, packet_bytes(pkt::MoveObject{1, 1, {1, 2, 3}}));
        }
    }
    t.clear_sent();
    t.server.connected_count = 0;
    move_object(t.server, 0, 0, Vector3f{});
    EXPECT_TRUE(t.capture->sent.empty());
}

TEST(GameObjects, ColourNoticeToOneRecipient) {
    TestServer t;
    Player& a = t.add_player({.id = 0, .state = STATE_READY, .team = 0});
    // This state is left out of chat and object broadcasts, but a notice addressed to one player
    // still reaches it.
    Player& b = t.add_player({.id = 4, .state = STATE_GAME_STATE_SENT, .team = 0});
    send_color_to(t.server, a, b, Color{1, 2, 3});
    ASSERT_EQ(t.capture->sent.size(), 1u);
    EXPECT_EQ(t.capture->sent[0].peer, t.peer(4));
    // After the packet id 8 comes the id of player a, whose colour it is, not the recipient's id
    // 4.
    EXPECT_EQ(t.capture->sent[0].bytes, (std::vector<uint8_t>{8, 0, 1, 2, 3}));
    t.server.connected_count = 0;
    send_color_to(t.server, a, b, Color{1, 2, 3});
    // The one packet is the earlier one; with no peer connected the second call adds nothing.
    EXPECT_EQ(t.capture->sent.size(), 1u);
}
