/*
 * Checks, byte for byte, what the server writes to its log and what it sends players as text
 * messages. The server tests build a TestServer, add players in chosen states, make a call, then
 * compare the captured packets and take_log(), which also empties the log. The queue tests use a
 * single thread: push lines, stop the queue, then drain it. The form tests write to a real pipe or
 * pseudo-terminal and read its far end, because the look of a line depends on its output. Colour
 * setting, output stream, time zone and JOURNAL_STREAM belong to the whole process, so each change
 * is undone before the next test.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "env_variable.h"
#include "fixture.h"
#include "game/chat.h"
#include "log/client_warnings.h"
#include "log/log.h"
#include "log/log_queue.h"
#include "log/messages.h"
#include "log_lines.h"
#include "run/connection.h"

namespace {

// Builds an expected packet: the fixed head bytes, then the text with neither a length nor a
// closing zero, so bytes({17, 5, 2}, "hi") is five bytes long.
std::vector<uint8_t> bytes(std::initializer_list<uint8_t> head, const std::string& text) {
    std::vector<uint8_t> b(head);
    b.insert(b.end(), text.begin(), text.end());
    return b;
}

// The line without its timestamp, or "(no timestamp)".
std::string message_of(const std::string& line) {
    // A length of 0 means that no stamp was recognised. The prefix then makes the caller's
    // comparison fail while still showing the whole line.
    size_t stamp = timestamp_length(line);
    return stamp ? line.substr(stamp) : "(no timestamp) " + line;
}

}  // namespace

// The stamp is 40 bytes: an 18-byte colour code, 14 characters of date and time, then 8 bytes that
// reset the colour and add a space. Only the parts that don't depend on the clock are compared.
TEST(LogPrint, LineIsTimestampThenMessage) {
    TestServer ts;
    log_print("\e[0;32mSTATUS: Server %s on %d%s", "started", 7, LOG_END);
    std::string line = ts.take_log();
    EXPECT_EQ(message_of(line), "\e[0;32mSTATUS: Server started on 7\e[0;37m\n");
    // The time of day: "DD/MM HH:MM:SS" in the 24-bit colour 210, 10, 200.
    EXPECT_EQ(line.substr(0, 18), "\e[38;2;210;10;200m");
    EXPECT_EQ(line.substr(18 + 14, 8), "\e[0;37m ");
}

// The limit covers the whole formatted message but not the stamp. The level prefix takes 13 bytes
// and LOG_END takes 8, so 1023 - 13 - 8 = 1002 of the 2000 x's remain. The text is shortened
// rather than the end, since losing LOG_END would run the next line into this one.
TEST(LogPrint, MessageIsCutAt1023CharactersAndKeepsItsLineEnd) {
    TestServer ts;
    std::string text(2000, 'x');
    log_print("\e[0;36mINFO: %s%s", text.c_str(), LOG_END);
    const std::string end = LOG_END;
    std::string message = message_of(ts.take_log());
    ASSERT_EQ(message.size(), 1023u);
    EXPECT_EQ(message, "\e[0;36mINFO: " + std::string(1023 - 13 - end.size(), 'x') + end);

    // A line that fits is left exactly as formatted.
    log_print("%s", std::string(1023, 'y').c_str());
    // Exactly 1023 characters count as fitting, and no line end is added to a message that came
    // without one.
    EXPECT_EQ(message_of(ts.take_log()), std::string(1023, 'y'));
}

TEST(LogError, WritesTheBareLineToTheGivenStream) {
    FILE* f = tmpfile();
    log_error(f, "\e[0;31mERROR: Failed to create server%s", LOG_END);
    // Switching a stream from writing to reading needs a reposition or flush in between; this one
    // also goes back to the first byte.
    rewind(f);
    char buf[128] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    EXPECT_EQ(std::string(buf, n), "\e[0;31mERROR: Failed to create server\e[0;37m\n");
}

// Ties the short calls (log_status, log_info, log_warning) to log_print with the level prefix and
// LOG_END written out, so that the two ways of logging can't drift apart. The lambdas capture
// nothing, which lets them be stored as plain function pointers; each takes the long text, though
// only the cut case uses it.
TEST(LogLevels, EachLevelCallWritesTheBytesOfTheSpelledOutCall) {
    TestServer ts;
    const std::string long_text(2000, 'x');
    struct Case {
        const char* name;
        void (*spelled_out)(const std::string&);
        void (*level_call)(const std::string&);
        const char* expected;  // without the time stamp; null: only the same as spelled out
    } cases[] = {
        {"status", [](const std::string&) { log_print(LOG_STATUS "Server %s on %d%s", "started", 7, LOG_END); },
         [](const std::string&) { log_status("Server %s on %d", "started", 7); },
         "\e[0;32mSTATUS: Server started on 7\e[0;37m\n"},
        {"info with control bytes", [](const std::string&) { log_print(LOG_INFO "Said: %s%s", "a\x07", LOG_END); },
         [](const std::string&) { log_info("Said: %s", "a\x07"); }, "\e[0;36mINFO: Said: a\\x07\e[0;37m\n"},
        {"warning without arguments", [](const std::string&) { log_print(LOG_WARNING "Server full%s", LOG_END); },
         [](const std::string&) { log_warning("Server full"); }, "\e[0;33mWARNING: Server full\e[0;37m\n"},
        {"cut at 1023 bytes", [](const std::string& t) { log_print(LOG_INFO "%s%s", t.c_str(), LOG_END); },
         [](const std::string& t) { log_info("%s", t.c_str()); }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each call's line is taken before the next call is made, so the two can be compared
        // separately.
        c.spelled_out(long_text);
        const std::string spelled_out = message_of(ts.take_log());
        c.level_call(long_text);
        const std::string level_call = message_of(ts.take_log());
        EXPECT_EQ(level_call, spelled_out);
        if (c.expected) {
            EXPECT_EQ(level_call, c.expected);
        }
    }

    // ERROR lines go to standard error, bare.
    FILE* f = tmpfile();
    log_set_error_output(f);
    log_failure("Unable to write %s: %s", "bans.json", "disk full");
    // Cleared before fclose, so that no later ERROR line is written to a closed stream.
    log_set_error_output(nullptr);
    rewind(f);
    char buf[128] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    EXPECT_EQ(std::string(buf, n), "\e[0;31mERROR: Unable to write bans.json: disk full\e[0;37m\n");

    // A client's warning within its budget.
    Player& p = ts.add_player({.id = 2});
    log_warning_from(ts.server, p, "Unknown packet with ID %d received", 238);
    EXPECT_EQ(message_of(ts.take_log()), "\e[0;33mWARNING: Unknown packet with ID 238 received\e[0;37m\n");
}

// A message to one player starts with 17, the receiver's own id and 2. For client 'o' a 255
// follows before the text; other clients get the text straight away. An empty text still makes a
// packet, of the three head bytes alone, and none of these sends is logged.
TEST(ServerMessage, MarkerByteOnlyForTheOClient) {
    TestServer ts;
    Player& o = ts.add_player({.id = 4, .client_id = 'o'});
    Player& b = ts.add_player({.id = 5, .client_id = 'B'});
    Player& loading = ts.add_player({.id = 6, .state = STATE_MAP_SENDING});
    send_server_message(ts.server, o, "hi %s", "there");
    send_server_message(ts.server, b, "hi %s", "there");
    send_server_message(ts.server, loading, "%s", "");  // a player alone receives it in any state
    auto to_o = ts.sent_to(4), to_b = ts.sent_to(5), to_loading = ts.sent_to(6);
    ASSERT_EQ(to_o.size(), 1u);
    ASSERT_EQ(to_b.size(), 1u);
    ASSERT_EQ(to_loading.size(), 1u);
    EXPECT_EQ(to_o[0].bytes, bytes({17, 4, 2, 255}, "hi there"));
    EXPECT_EQ(to_b[0].bytes, bytes({17, 5, 2}, "hi there"));
    EXPECT_EQ(to_loading[0].bytes, bytes({17, 6, 2}, ""));
    EXPECT_TRUE(to_o[0].reliable);
    EXPECT_EQ(to_o[0].channel, 0);
    EXPECT_EQ(ts.take_log(), "");
}

// The 1023 limit counts only the text, so the whole packet here is 4 + 1023 = 1027 bytes.
TEST(ServerMessage, TextIsCutAt1023Characters) {
    TestServer ts;
    Player& p = ts.add_player({.id = 1, .client_id = 'o'});
    std::string text(2000, 'y');
    send_server_message(ts.server, p, "%s", text.c_str());
    auto sent = ts.sent_to(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, bytes({17, 1, 2, 255}, std::string(1023, 'y')));
}

// A refused send is silent: no packet is recorded and no log line tells of it.
TEST(ServerMessage, RefusedSendLeavesNothingBehind) {
    TestServer ts;
    Player& p = ts.add_player({.id = 1});
    ts.capture->refuse_all = true;
    send_server_message(ts.server, p, "lost");
    EXPECT_TRUE(ts.capture->sent.empty());
    EXPECT_EQ(ts.take_log(), "");
}

// Ready, waiting to respawn and spawning count as being in the game; the two earlier loading
// states don't. Every receiver sees 33 where a message to one player has that player's id, while
// the 255 marker is still chosen per client, so one broadcast needs two forms of packet.
TEST(Broadcast, ReachesPlayersInTheGameWithTheirOwnForm) {
    TestServer ts;
    ts.add_player({.id = 0, .state = STATE_READY, .client_id = 'o'});
    ts.add_player({.id = 1, .state = STATE_WAITING_RESPAWN, .client_id = 'B'});
    ts.add_player({.id = 2, .state = STATE_SPAWNING, .client_id = 'o'});
    ts.add_player({.id = 3, .state = STATE_GAME_STATE_SENT, .client_id = 'o'});
    ts.add_player({.id = 4, .state = STATE_MAP_SENDING});
    broadcast_server_message(ts.server, false, "round %d", 2);
    // at(0) throws when nothing was sent, which fails this test cleanly where an unchecked index
    // would read out of bounds.
    EXPECT_EQ(ts.sent_to(0).at(0).bytes, bytes({17, 33, 2, 255}, "round 2"));
    EXPECT_EQ(ts.sent_to(1).at(0).bytes, bytes({17, 33, 2}, "round 2"));
    EXPECT_EQ(ts.sent_to(2).at(0).bytes, bytes({17, 33, 2, 255}, "round 2"));
    EXPECT_TRUE(ts.sent_to(3).empty());
    EXPECT_TRUE(ts.sent_to(4).empty());
    EXPECT_EQ(ts.capture->sent.size(), 3u);
    // Sent in table order.
    EXPECT_EQ(ts.capture->sent[0].peer, ts.peer(0));
    EXPECT_EQ(ts.capture->sent[2].peer, ts.peer(2));
    EXPECT_EQ(ts.take_log(), "");
}

// The "%d" arrives as an argument, not as the format. The console copy must therefore use the
// finished text as data; formatting it a second time would read an argument that isn't there.
TEST(Broadcast, EchoReachesTheConsoleEvenWithNobodyInTheGame) {
    TestServer ts;
    ts.add_player({.id = 0, .state = STATE_CONNECTED});
    broadcast_server_message(ts.server, true, "%s", "%d not a format");
    EXPECT_TRUE(ts.capture->sent.empty());
    EXPECT_EQ(message_of(ts.take_log()), "\e[0;36mINFO: %d not a format\e[0;37m\n");
}

// Permissions are a bit mask with one bit per role. Guard and manager receive the message; the
// trusted role alone isn't enough, and an admin who is still loading is left out. The manager
// holds two roles yet gets a single packet, hence the total of 2.
TEST(StaffMessage, ConsoleAlwaysAndOnlyStaffInTheGame) {
    TestServer ts;
    Player& guard = ts.add_player({.id = 0, .client_id = 'o'});
    guard.permissions = 1u << ROLE_GUARD;
    Player& trusted = ts.add_player({.id = 1});
    trusted.permissions = 1u << ROLE_TRUSTED;
    Player& manager = ts.add_player({.id = 2});
    manager.permissions = (1u << ROLE_MANAGER) | (1u << ROLE_TRUSTED);
    Player& loading_admin = ts.add_player({.id = 3, .state = STATE_MAP_SENT});
    loading_admin.permissions = 1u << ROLE_ADMIN;
    ts.add_player({.id = 4});

    send_staff_message(ts.server, "%s is flying", "Deuce");
    EXPECT_EQ(ts.sent_to(0).at(0).bytes, bytes({17, 0, 2, 255}, "Deuce is flying"));
    EXPECT_EQ(ts.sent_to(2).at(0).bytes, bytes({17, 2, 2}, "Deuce is flying"));
    EXPECT_EQ(ts.capture->sent.size(), 2u);
    std::string log = ts.take_log();
    EXPECT_NE(log.find("\e[0;36mINFO: Deuce is flying\e[0;37m\n"), std::string::npos) << log;

    // What remains is a trusted player, a loading admin and a player without a role: no receiver,
    // yet the console line must still appear.
    ts.server.players.remove(0);
    ts.server.players.remove(2);
    ts.clear_sent();
    send_staff_message(ts.server, "nobody hears");
    EXPECT_TRUE(ts.capture->sent.empty());
    EXPECT_NE(ts.take_log().find("INFO: nobody hears"), std::string::npos);
}

// The flag, not the player pointer, decides where the reply goes: with true it is logged even
// though a player is given. The pointer may be null in that case.
TEST(Reply, ConsoleGetsALogLinePlayerGetsAMessage) {
    TestServer ts;
    Player& p = ts.add_player({.id = 7, .client_id = 'B'});
    send_reply(ts.server, &p, true, "Player %s kicked", "x");
    EXPECT_TRUE(ts.capture->sent.empty());
    EXPECT_NE(ts.take_log().find("\e[0;36mINFO: Player x kicked\e[0;37m\n"), std::string::npos);
    send_reply(ts.server, nullptr, true, "no player needed");
    EXPECT_TRUE(ts.capture->sent.empty());
    send_reply(ts.server, &p, false, "Player %s kicked", "x");
    EXPECT_EQ(ts.sent_to(7).at(0).bytes, bytes({17, 7, 2}, "Player x kicked"));
    // The first take discards whatever was logged so far; the second shows that a take leaves
    // nothing behind.
    ts.take_log();
    EXPECT_EQ(ts.take_log(), "");
}

// ---- control bytes, the queue and the per-client warning budget ---------------

TEST(LogEscape, ControlBytesFromTextAreShownEscapedAndTheLineFrameKept) {
    // Only the colour code at the start of the line and LOG_END at its end pass as real control
    // bytes. The same kinds of byte inside the arguments become text such as \x1b, so a player's
    // name or chat can't recolour the console or start a new log line. A tab is the exception and
    // stays.
    TestServer ts;
    // The literal is split after \x07 because a hex escape takes in every hex digit that follows:
    // "\x07b" would be read as one number.
    log_print(LOG_INFO "Player %s said: %s%s",
              "a\x07"
              "b",
              "x\x08\r\n\ty\x7f\e[2J", LOG_END);
    EXPECT_EQ(message_of(ts.take_log()),
              "\e[0;36mINFO: Player a\\x07b said: x\\x08\\x0d\\x0a\ty\\x7f\\x1b[2J\e[0;37m\n");

    FILE* f = tmpfile();
    log_error(f, LOG_ERROR "Map %s is bad%s", "\x1b]0;title\x07", LOG_END);
    rewind(f);
    char buf[128] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    EXPECT_EQ(std::string(buf, n), "\e[0;31mERROR: Map \\x1b]0;title\\x07 is bad\e[0;37m\n");

    // A line without the usual end keeps its bare newline; nothing else is touched.
    EXPECT_EQ(escape_controls("plain \xe9 text\n"), "plain \xe9 text\n");
    EXPECT_EQ(escape_controls(""), "");
    EXPECT_EQ(escape_controls("\x01"), "\\x01");
}

// C1 controls, as single bytes and in UTF-8, against the characters whose
// bytes fall in the same range.
TEST(LogEscape, ControlsOfTheSecondSetAreEscapedAndCharactersKept) {
    struct Case {
        const char* name;
        std::string in, out;
    };
    // In the rows for broken characters only the bytes within 0x80 to 0x9f change: ed a0 80 keeps
    // ed and a0 and escapes just the 80. Where c2 leads a control, as in c2 9b, both bytes are
    // escaped, since together they are the control.
    const Case cases[] = {
        {"a single CSI byte",
         "a\x9b"
         "2Jb",
         "a\\x9b2Jb"},
        {"the first and last of the set", "\x80\x9f", "\\x80\\x9f"},
        {"CSI in UTF-8",
         "a\xc2\x9b"
         "2J",
         "a\\xc2\\x9b2J"},
        {"U+0080 and U+009F", "\xc2\x80\xc2\x9f", "\\xc2\\x80\\xc2\\x9f"},
        {"U+00A0 and e acute stay", "\xc2\xa0\xc3\xa9", "\xc2\xa0\xc3\xa9"},
        {"a euro sign: 0x82 inside a character", "\xe2\x82\xac 5", "\xe2\x82\xac 5"},
        {"four bytes with 0x9f second", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"last character of the plane 16", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        {"a lead cut short before a C1 byte",
         "\xe2\x82"
         "x",
         "\xe2\\x82x"},
        {"a lead at the very end", "ab\xe2", "ab\xe2"},
        {"an overlong form is no character", "\xe0\x80\x80", "\xe0\\x80\\x80"},
        {"a surrogate is no character", "\xed\xa0\x80", "\xed\xa0\\x80"},
        {"past U+10FFFF is no character", "\xf4\x90\x80\x80", "\xf4\\x90\\x80\\x80"},
        {"overlong two bytes", "\xc1\x9b", "\xc1\\x9b"},
        {"single-byte text from 0xa0 up stays", "plain \xe9 \xff text", "plain \xe9 \xff text"},
        {"C0 beside C1", "\x1b\x9b", "\\x1b\\x9b"},
    };
    for (const Case& c : cases) EXPECT_EQ(escape_controls(c.in), c.out) << c.name;

    // In a line: after the colour codes it starts with, before its line end.
    TestServer ts;
    log_print(LOG_INFO "Player %s joined%s",
              "x\x9b"
              "31m\xc2\x9d"
              "0;t\x07",
              LOG_END);
    EXPECT_EQ(message_of(ts.take_log()), "\e[0;36mINFO: Player x\\x9b31m\\xc2\\x9d0;t\\x07 joined\e[0;37m\n");
}

// Escaping belongs to the log alone. Other players must get the bytes the speaker sent, while the
// log line shows them as \x07 and \x08.
TEST(LogEscape, ChatIsRelayedAsSentAndLoggedEscaped) {
    TestServer ts;
    Player& speaker = ts.add_player({.id = 0, .name = "Deuce"});
    ts.add_player({.id = 1});
    ts.deliver(on_chat_message, speaker, bytes({17, 0, 0}, "ding\x07\x08!"));
    auto relayed = ts.sent_to(1, 17);
    ASSERT_EQ(relayed.size(), 1u);
    const std::string text(relayed[0].bytes.begin() + 3, relayed[0].bytes.end());
    // The text sent is 7 bytes long; whatever the relay may put after it isn't compared.
    EXPECT_EQ(text.substr(0, 7), "ding\x07\x08!");
    EXPECT_NE(ts.take_log().find("said: ding\\x07\\x08!\e[0;37m\n"), std::string::npos);
}

// Takes everything left in a stopped queue: the bytes of each take, with its descriptor.
std::vector<std::pair<int, std::string>> take_all(LogQueue& q) {
    std::vector<std::pair<int, std::string>> out;
    int fd = 0;
    std::string bytes;
    // Stopping comes first so that the loop can end: no other thread is there to push or stop, so
    // take has to return false once the queue is empty.
    q.stop(std::chrono::milliseconds(0));
    while (q.take(fd, bytes)) {
        out.emplace_back(fd, bytes);
        // Called once after each take, before the next one.
        q.taken_done();
    }
    return out;
}

// The limit is in bytes and inclusive: 30 lines of 20 bytes are offered, 20 of them fill the 400
// exactly and 10 are dropped. push returns true for a dropped line too, because false means that
// the caller must write the line itself, which would bring it out ahead of those still queued.
TEST(LogQueue, AFullQueueDropsCountsAndSaysSoInPlaceOfTheLines) {
    LogQueue q(400);
    std::string line = "early\n";
    EXPECT_FALSE(q.push(1, line));  // no writer: the caller writes it
    EXPECT_EQ(line, "early\n");

    q.set_active(true);
    for (int i = 0; i < 30; ++i) {
        char text[32];
        std::snprintf(text, sizeof text, "line %02d ...........\n", i);  // 20 bytes
        line = text;
        EXPECT_TRUE(q.push(1, line));
    }
    EXPECT_EQ(q.dropped(), 10u);  // 20 lines fill the 400 bytes
    EXPECT_EQ(q.queued_bytes(), 400u);

    // The room made by taking them lets the count in, where the lines went missing.
    auto taken = take_all(q);
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].second.substr(0, 20), "line 00 ...........\n");
    EXPECT_EQ(taken[0].second.substr(380), "line 19 ...........\n");
    // The notice is a take of its own, stamped like any other line, and comes after the lines that
    // did fit. Reporting the count sets it back to 0.
    EXPECT_EQ(message_of(taken[1].second), LOG_WARNING "Log output did not keep up; 10 lines were dropped" LOG_END);
    EXPECT_EQ(q.dropped(), 0u);
    EXPECT_FALSE(q.active());  // stopped: lines are written at once again
}

// Neighbouring lines for the same descriptor are joined into one take, as "a" and "b" are. "c" is
// not joined to them across the line for descriptor 2, since that would change the order in which
// lines were pushed.
TEST(LogQueue, EachTakeIsForOneDescriptorInTheOrderPushed) {
    LogQueue q;
    q.set_active(true);
    for (auto [fd, text] : std::vector<std::pair<int, std::string>>{{1, "a\n"}, {1, "b\n"}, {2, "E\n"}, {1, "c\n"}})
        q.push(fd, text);
    auto taken = take_all(q);
    EXPECT_EQ(taken, (std::vector<std::pair<int, std::string>>{{1, "a\nb\n"}, {2, "E\n"}, {1, "c\n"}}));
}

TEST(LogQueue, WriterWritesInOrderAndSurvivesAReaderThatIsGone) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    LogQueue q;
    q.set_active(true);
    for (const char* text : {"one\n", "two\n", "three\n"}) {
        std::string line = text;
        q.push(pipe_fds[1], line);
    }
    // With the queue stopped beforehand, run_writer can run on this very thread: it drains what is
    // queued and returns instead of waiting for more.
    q.stop(std::chrono::milliseconds(1000));
    q.run_writer();  // returns once everything is written
    char buf[64] = {};
    // 4 + 4 + 6 = 14 bytes, the three lines with their line ends.
    EXPECT_EQ(read(pipe_fds[0], buf, sizeof buf), 14);
    EXPECT_EQ(std::string(buf, 14), "one\ntwo\nthree\n");

    // The reader goes away: the lines are given up, nothing is raised.
    close(pipe_fds[0]);
    // stop left the queue inactive. Without this, push would return false and queue nothing, and
    // the check for 0 queued bytes would prove nothing.
    q.set_active(true);
    std::string line = "lost\n";
    q.push(pipe_fds[1], line);
    q.stop(std::chrono::milliseconds(1000));
    q.run_writer();
    EXPECT_EQ(q.queued_bytes(), 0u);
    close(pipe_fds[1]);
}

// The allowance is 10 warnings per client: of 25 bad packets 10 are logged and 15 only counted.
// The other client's single warning is still logged, which makes 11 lines. Time comes from the
// test's own clock, so nothing here really waits.
TEST(ClientWarnings, OneClientIsLimitedPerSecondAndTheRestCounted) {
    TestServer ts;
    Player& flooder = ts.add_player({.id = 3, .name = "Flood"});
    Player& other = ts.add_player({.id = 4});
    const std::vector<uint8_t> unknown = {0xEE, 1};
    for (int i = 0; i < 25; ++i) handle_receive(ts.server, ts.peer(3), unknown.data(), unknown.size());
    handle_receive(ts.server, ts.peer(4), unknown.data(), unknown.size());  // its own budget
    std::string log = ts.take_log();
    EXPECT_EQ(split_lines(log).size(), CLIENT_WARNINGS_PER_SECOND + 1);

    // Still within the second: nothing more.
    ts.clock->advance_ns(CLIENT_WARNING_WINDOW_NS - 1);
    client_warnings_step(ts.server, flooder);
    EXPECT_EQ(ts.take_log(), "");
    // The second is over: one line counts what was held back.
    ts.clock->advance_ns(1);
    client_warnings_step(ts.server, flooder);
    client_warnings_step(ts.server, other);
    log = ts.take_log();
    ASSERT_EQ(split_lines(log).size(), 1u) << log;
    EXPECT_NE(log.find("WARNING: Player Flood (#3) caused 15 more warnings within a second; not shown"),
              std::string::npos)
        << log;

    // A new second has a new budget; leaving reports what is held at once.
    for (int i = 0; i < 12; ++i) handle_receive(ts.server, ts.peer(3), unknown.data(), unknown.size());
    EXPECT_EQ(split_lines(ts.take_log()).size(), CLIENT_WARNINGS_PER_SECOND);
    client_warnings_flush(flooder);
    EXPECT_NE(ts.take_log().find("caused 2 more warnings"), std::string::npos);
}

// ---- the form of each output: terminal, pipe or file, journal -----------------

namespace {

// Sets the colour setting for one test and puts the one before back.
class ColourSetting {
  public:
    // The old setting is read in the initialiser, which runs before the body changes it.
    explicit ColourSetting(LogColour colour) : before_(log_color()) { log_set_colour(colour); }
    ~ColourSetting() { log_set_colour(before_); }

  private:
    LogColour before_;
};

// An output that log lines are written to, and read back from at its other end.
class Output {
  public:
    enum Kind { Pipe, Terminal };
    explicit Output(Kind kind) {
        // Descriptors of -1 make later calls fail harmlessly if opening the pair fails, since
        // EXPECT_EQ doesn't stop the constructor.
        int fds[2] = {-1, -1};
        if (kind == Pipe) {
            EXPECT_EQ(pipe(fds), 0);
        } else {
            // fds[0] the terminal's master side, read by the test; fds[1] its
            // slave side, the program's. Raw, so "\n" stays "\n".
            EXPECT_EQ(openpty(&fds[0], &fds[1], nullptr, nullptr, nullptr), 0);
            termios mode{};
            tcgetattr(fds[1], &mode);
            cfmakeraw(&mode);
            tcsetattr(fds[1], TCSANOW, &mode);
        }
        reading_ = fds[0];
        // poll does the waiting in take(), so a read that finds nothing must return at once
        // instead of hanging the test.
        fcntl(reading_, F_SETFL, O_NONBLOCK);
        file_ = fdopen(fds[1], "w");
    }
    ~Output() {
        // The log must let go of the stream before fclose, or a later line would go to a closed
        // file. fclose also closes the writing descriptor, so only the reading end is closed by
        // hand.
        log_set_output(nullptr);
        if (file_) fclose(file_);
        close(reading_);
    }
    FILE* file() const { return file_; }
    int fd() const { return fileno(file_); }

    // What has arrived: waits (at most 2 s) until `lines` line ends are there.
    std::string take(size_t lines) {
        std::string out;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (size_t(std::count(out.begin(), out.end(), '\n')) < lines && std::chrono::steady_clock::now() < give_up) {
            pollfd p{reading_, POLLIN, 0};
            // Waits in slices of 100 ms so that the overall deadline is checked again between
            // them.
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[4096];
            ssize_t n = read(reading_, buf, sizeof buf);
            if (n > 0) out.append(buf, size_t(n));
        }
        return out;
    }

  private:
    int reading_ = -1;
    FILE* file_ = nullptr;
};

// One STATUS line through log_print and one ERROR line through log_error, as the output shows them.
std::string status_and_error(Output& out) {
    // Only log_print follows this setting; log_error is handed its stream directly. Both therefore
    // reach the same output, and its form can be compared for the two kinds of line.
    log_set_output(out.file());
    log_print(LOG_STATUS "Server %s%s", "started", LOG_END);
    log_error(out.file(), LOG_ERROR "Failed to create %s%s", "server", LOG_END);
    log_set_output(nullptr);
    return out.take(2);
}

// The coloured form without a stamp. The expected text for outputs without colour is derived from
// it with piped().
const std::string STATUS_LINE = "\e[0;32mSTATUS: Server started\e[0;37m\n";
const std::string ERROR_LINE = "\e[0;31mERROR: Failed to create server\e[0;37m\n";

}  // namespace

// On a terminal only the STATUS line has a stamp. On a pipe both lines do, in the plain form,
// which message_of doesn't look for; plain_stamp_length and without_stamps handle that one.
TEST(LogForm, ATerminalShowsTheLinesAsFormattedAndAPipeWithoutColourAllStamped) {
    ColourSetting setting(LogColour::Auto);
    {
        Output terminal(Output::Terminal);
        std::vector<std::string> lines = split_lines(status_and_error(terminal));
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(message_of(lines[0]), STATUS_LINE);
        EXPECT_EQ(lines[1], ERROR_LINE);  // no time stamp on a terminal
    }
    {
        Output pipe_out(Output::Pipe);
        const std::string text = status_and_error(pipe_out);
        EXPECT_EQ(text.find('\e'), std::string::npos) << text;
        std::vector<std::string> lines = split_lines(text);
        ASSERT_EQ(lines.size(), 2u);
        for (const std::string& line : lines) EXPECT_NE(plain_stamp_length(line), 0u) << line;
        EXPECT_EQ(without_stamps(text), "STATUS: Server started\nERROR: Failed to create server\n");
        // Both lines carry the same kind of stamp, the ERROR line's as well.
        EXPECT_EQ(lines[0].substr(0, 4), lines[1].substr(0, 4));

        // Player text stays escaped; only the frame's colour codes are left out.
        log_set_output(pipe_out.file());
        log_print(LOG_INFO "Player %s said: %s%s", "a", "x\e[2J\x07", LOG_END);
        log_set_output(nullptr);
        EXPECT_EQ(without_stamps(pipe_out.take(1)), "INFO: Player a said: x\\x1b[2J\\x07\n");
    }
}

// Only Auto looks at the kind of output. The choice covers the stamp as well as the colours: a
// terminal with colour turned off gets plain stamps on both lines, and a pipe with colour forced
// on leaves the ERROR line without one.
TEST(LogForm, TheColourSettingForcesEitherFormOnEveryOutput) {
    struct Case {
        LogColour setting;
        Output::Kind output;
        bool coloured;
    };
    const Case cases[] = {
        {LogColour::Auto, Output::Terminal, true},   {LogColour::Auto, Output::Pipe, false},
        {LogColour::Always, Output::Terminal, true}, {LogColour::Always, Output::Pipe, true},
        {LogColour::Never, Output::Terminal, false}, {LogColour::Never, Output::Pipe, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "setting " << int(k.setting) << ", output " << int(k.output));
        ColourSetting setting(k.setting);
        Output out(k.output);
        const std::string text = status_and_error(out);
        if (k.coloured) {
            // Removing the one stamp at the front is enough to compare both lines together,
            // because the coloured ERROR line has none.
            EXPECT_EQ(text.substr(timestamp_length(text)), STATUS_LINE + ERROR_LINE);
            EXPECT_NE(timestamp_length(text), 0u);
        } else {
            EXPECT_EQ(without_stamps(text), piped(STATUS_LINE + ERROR_LINE));
            EXPECT_NE(plain_stamp_length(text), 0u);
        }
    }
}

// In a TZ value the offset is what must be added to local time to reach UTC, so its sign is the
// reverse of the one in the stamp: "-5:30" is east of Greenwich, and 06:28:18 UTC becomes
// 11:58:18+05:30.
TEST(LogForm, PlainTimeStampIsTheLocalTimeWithDateAndZone) {
    struct Case {
        const char* zone;
        const char* stamp;
    };
    const time_t when = 1798871298;  // 2027-01-02 06:28:18 UTC
    const Case cases[] = {
        {"UTC0", "2027-01-02T06:28:18+00:00"},
        {"<+0530>-5:30", "2027-01-02T11:58:18+05:30"},
        {"<-03>3", "2027-01-02T03:28:18-03:00"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.zone);
        EnvironmentVariable zone("TZ", k.zone);
        // Makes the C library read TZ again after the change.
        tzset();
        EXPECT_EQ(plain_time_stamp(when), k.stamp);
        EXPECT_EQ(form_line(LogForm::Plain, LineSource::Error, ERROR_LINE, when),
                  std::string(k.stamp) + " ERROR: Failed to create server\n");
    }
    // The variable got its earlier value back when the loop's object went out of scope; this makes
    // the C library follow, so later tests see the usual zone.
    tzset();
}

// systemd sets JOURNAL_STREAM to the device and inode number of the stream it connected. The
// output counts as the journal only if fstat gives the same pair, so the test puts its own pipe's
// numbers there.
TEST(LogForm, TheJournalGetsEachLinesPriorityAndNoTimeStamp) {
    // Even with colour forced on: the journal keeps a line with escape codes as binary data.
    ColourSetting setting(LogColour::Always);
    Output journal(Output::Pipe);
    struct stat st {};
    ASSERT_EQ(fstat(journal.fd(), &st), 0);
    const std::string named = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    EnvironmentVariable stream("JOURNAL_STREAM", named.c_str());

    log_set_output(journal.file());
    log_print(LOG_STATUS "Server started%s", LOG_END);
    log_print(LOG_INFO "Player %s (#%d) connected%s", "Deuce", 3, LOG_END);
    log_print(LOG_WARNING "Server full. Kicking player%s", LOG_END);
    log_error(journal.file(), LOG_ERROR "Failed to create server%s", LOG_END);
    log_print("%s", "no level word\n");
    log_error(journal.file(), "ERROR: failed to create client\n");
    log_error(journal.file(), "An error occurred while trying to create an ENet client host!\n");
    log_set_output(nullptr);
    // The number in brackets is the syslog priority: 3 error, 4 warning, 5 notice, 6 information.
    // A line without a level word gets it from the call that wrote it: 6 through log_print, 3
    // through log_error.
    EXPECT_EQ(journal.take(7),
              "<5>STATUS: Server started\n"
              "<6>INFO: Player Deuce (#3) connected\n"
              "<4>WARNING: Server full. Kicking player\n"
              "<3>ERROR: Failed to create server\n"
              "<6>no level word\n"
              "<3>ERROR: failed to create client\n"
              "<3>An error occurred while trying to create an ENet client host!\n");

    // Another output is not the journal, though the variable is set; nor is
    // this one when the variable names it wrongly.
    Output other(Output::Pipe);
    // The other pipe has a different inode, so it falls back to the colour setting; with Always
    // that is the terminal form, known by its 18-byte colour code.
    EXPECT_EQ(status_and_error(other).substr(0, 18), "\e[38;2;210;10;200m");
    // Variants that must not match: an extra character at the end, the device without an inode,
    // the inode without a device, and no text at all. The numbers have to match as a whole, not
    // just at the start.
    for (const std::string& wrong : {named + "x", named.substr(0, named.find(':')), ":" + named, std::string()}) {
        EnvironmentVariable bad("JOURNAL_STREAM", wrong.c_str());
        EXPECT_EQ(log_form_of(journal.fd()), LogForm::Terminal) << wrong;
    }
    // With the wrong values gone the first one is in force again, and the same descriptor is
    // recognised once more.
    EXPECT_EQ(log_form_of(journal.fd()), LogForm::Journal);
}
