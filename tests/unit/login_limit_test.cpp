// How often /login may guess: growing delays after failures, the lockout and
// its log line, reconnects that start nothing afresh, and another player
// behind the same address who still gets in with the right password.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "command_replies.h"
#include "commands/login_limit.h"
#include "commands/parser.h"
#include "commands/registry.h"
#include "fixture.h"
#include "game/player_reset.h"

namespace {

using Texts = std::vector<std::string>;

const std::string WRONG = "Wrong password";
const std::string IN = "You logged in as admin";
std::string wait_text(int s) { return "Too many failed logins, try again in " + std::to_string(s) + " s"; }

const std::string LOCKED_LINE =
    "\e[0;33mWARNING: Logins from 127.0.0.1 are refused for 15 minutes after 10 wrong passwords\e[0;37m\n";

class Logins : public ::testing::Test {
  protected:
    void SetUp() override {
        build_command_registry(t.server);
        t.server.config.admin_password = "Secret";
        t.server.config.moderator_password = "mpass";
        t.take_log();
    }

    // A new connection in slot id from 127.0.0.1 (a reconnect when the slot was used before).
    Player& connect(uint8_t id, uint32_t state = STATE_READY) {
        t.server.players.remove(id);
        t.peer(id)->connectID = ++connects_;
        Player& p = t.add_player({.id = id, .state = state});
        fill_roles(t.server, p);
        return p;
    }
    // The one reply to a line typed by player id.
    std::string say(uint8_t id, const std::string& line) {
        t.clear_sent();
        run_command_line(t.server, t.server.players.get(id), line, false);
        Texts texts = system_texts(t, id);
        EXPECT_EQ(texts.size(), 1u) << line;
        return texts.empty() ? "" : texts.back();
    }
    std::string guess(uint8_t id) { return say(id, "/login admin nope"); }
    // Fails until the address is locked out, waiting out each delay.
    void lock_out(uint8_t id) {
        for (uint32_t i = 0; i < LOGIN_LOCKOUT_FAILURES; ++i) {
            if (i > 0) t.clock->advance_s(60);
            ASSERT_EQ(guess(id), WRONG) << i;
        }
    }

    TestServer t;
    uint32_t connects_ = 0;
};

TEST_F(Logins, ThreeFailuresAreFreeThenEachGuessWaitsTwiceAsLong) {
    connect(0);
    struct Step {
        double advance_s;
        const char* line;
        std::string reply;
    };
    const Step steps[] = {
        {0, "/login owner a", "Invalid role"},
        {0, "/login admin", "Incorrect number of arguments to login"},
        {0, "/login admin a", WRONG},
        {0, "/login admin b", WRONG},
        {0, "/login admin c", WRONG},
        // The right password is refused too while the address waits: it is never compared.
        {0, "/login admin Secret", wait_text(2)},
        {1.5, "/login admin d", wait_text(1)},
        {0.5, "/login admin d", WRONG},  // 2 s after the third failure
        {3.5, "/login admin e", wait_text(1)},
        {0.5, "/login admin e", WRONG},         // 4 s after the fourth
        {0, "/login mod mpass", wait_text(8)},  // every role of the address waits
        {8, "/login admin f", WRONG},
        {16, "/login admin g", WRONG},
        {32, "/login admin h", WRONG},
        {59, "/login admin i", wait_text(1)},  // capped at a minute
        {1, "/login admin i", WRONG},
        {60, "/login admin Secret", IN},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.line);
        t.clock->advance_s(s.advance_s);
        EXPECT_EQ(say(0, s.line), s.reply);
    }
    // Failures and refusals before a lockout are not logged; a typo in the
    // role's name or a wrong count of arguments cost nothing.
    EXPECT_EQ(t.take_log(), "");
}

TEST_F(Logins, TheTenthFailureLocksTheAddressOutWithALogLine) {
    connect(0);
    lock_out(0);
    std::string log = t.take_log();
    EXPECT_EQ(log.substr(timestamp_length(log)), LOCKED_LINE);

    EXPECT_EQ(say(0, "/login admin Secret"), wait_text(900));
    t.clock->advance_s(899);
    EXPECT_EQ(say(0, "/login admin Secret"), wait_text(1));
    t.clock->advance_s(1);
    EXPECT_EQ(say(0, "/login admin Secret"), IN);
    EXPECT_EQ(t.take_log(), "");  // one line for the lockout, none for what follows
}

TEST_F(Logins, AReconnectStartsNothingAfresh) {
    connect(0);
    for (int i = 0; i < 4; ++i) {
        t.clock->advance_s(2);
        EXPECT_EQ(guess(0), WRONG);
    }
    // Back at once in the same slot and in another, before joining the game.
    connect(0, STATE_CONNECTED);
    EXPECT_EQ(guess(0), wait_text(4));
    connect(5, STATE_CONNECTED);
    EXPECT_EQ(guess(5), wait_text(4));
    // Even once joined: the one guess an address is allowed while it waits
    // goes to a connection that has not failed, and only once a minute.
    connect(5);
    EXPECT_EQ(guess(5), WRONG);
    connect(5);
    EXPECT_EQ(guess(5), wait_text(8));
    connect(6);
    EXPECT_EQ(say(6, "/login admin Secret"), wait_text(8));
}

TEST_F(Logins, AnotherPlayerBehindTheAddressLogsInWithTheRightPassword) {
    connect(0);
    lock_out(0);
    t.take_log();
    EXPECT_EQ(guess(0), wait_text(900));

    // Bob has been playing all along on the same address and has not failed himself.
    connect(1);
    EXPECT_EQ(say(1, "/login admin Secret"), IN);
    EXPECT_EQ(t.server.players.get(1)->permissions, 1u << ROLE_ADMIN);
    // Carol, a minute later, too; the guesser still waits.
    connect(2);
    EXPECT_EQ(say(2, "/login admin Secret"), wait_text(60));
    t.clock->advance_s(60);
    EXPECT_EQ(say(2, "/login admin Secret"), IN);
    EXPECT_EQ(guess(0), wait_text(840));

    // A guess so allowed that fails counts like any other: the lockout starts
    // again, without a second line (it never ended).
    connect(3);
    t.clock->advance_s(60);
    EXPECT_EQ(guess(3), WRONG);
    EXPECT_EQ(guess(0), wait_text(900));
    EXPECT_EQ(guess(3), wait_text(900));
    EXPECT_EQ(t.take_log(), "");
}

TEST_F(Logins, AFreshAddressHistoryAfterAQuarterOfAnHour) {
    connect(0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(guess(0), WRONG);
    t.clock->advance_s(LOGIN_FORGET_S);
    connect(0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(guess(0), WRONG);
    EXPECT_EQ(guess(0), wait_text(2));
    EXPECT_EQ(t.server.logins.addresses_known(), 1u);
}

// A client that reconnects for every guess, as fast as it likes, joined or
// not: at most 10 guesses in any minute, over half an hour.
TEST_F(Logins, AReconnectLoopGuessesAtMostTenTimesAMinute) {
    for (uint32_t state : {STATE_CONNECTED, STATE_READY}) {
        SCOPED_TRACE(state);
        t.server.logins = LoginLimits();
        std::deque<uint64_t> guesses;  // times of the guesses compared in the last minute
        size_t most = 0, total = 0;
        for (int step = 0; step < 30 * 60 * 10; ++step) {  // every 100 ms
            connect(uint8_t(step % 2), state);
            if (guess(uint8_t(step % 2)) == WRONG) {
                guesses.push_back(t.clock->now_ns());
                ++total;
            }
            while (!guesses.empty() && t.clock->now_ns() - guesses.front() >= 60'000'000'000ull) guesses.pop_front();
            most = std::max(most, guesses.size());
            t.clock->advance_s(0.1);
        }
        EXPECT_LE(most, 10u);
        EXPECT_GT(total, 10u);  // guesses were made at all
        RecordProperty(state == STATE_READY ? "most_a_minute_joined" : "most_a_minute", int(most));
    }
    t.take_log();
}

// The table on the Server stays bounded however many addresses fail.
TEST(LoginLimitTable, ForgetsTheOldestAddressWhenFull) {
    LoginLimits limits;
    uint64_t now = 1'000'000'000'000ull;
    LoginCaller first{.address = 1, .slot = 0, .peer = nullptr, .connect_id = 1, .in_game = false};
    for (int i = 0; i < 3; ++i) limits.failed(first, now);
    EXPECT_FALSE(limits.ask(first, now).allowed);
    for (uint32_t a = 2; a < 2 + LOGIN_ADDRESSES; ++a) {
        now += 1000;
        LoginCaller other{.address = a, .slot = uint8_t(1 + a % 8), .peer = nullptr, .connect_id = a, .in_game = false};
        limits.failed(other, now);
    }
    EXPECT_EQ(limits.addresses_known(), LOGIN_ADDRESSES);
    // The first address went; a new connection from it is not held back.
    LoginCaller again = first;
    again.connect_id = 99;
    EXPECT_TRUE(limits.ask(again, now).allowed);
}

}  // namespace
