// The control socket's records, a request line run as the console runs it
// (replies to the client, the log line without secrets), the reply capture
// that leaves the terminal console as it was, and the /players table.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "command_replies.h"
#include "commands/parser.h"
#include "commands/players.h"
#include "commands/registry.h"
#include "control/framing.h"
#include "control/request.h"
#include "fixture.h"
#include "game/player_reset.h"
#include "log/messages.h"

namespace {

using Texts = std::vector<std::string>;

// Shared by the console test, where the record adds "> " in front, and the in-game test, where the
// player receives it as it stands. Its spacing has to match the rows expected further down.
constexpr const char* HEADING =
    " ID  Name              Team        Role     Address              Ping  Kills  Connected";

// A server with the full command registry and two players: Ann, id 0, with her roles filled in,
// and Bob, id 1, on the other team. Tests grant permissions themselves where they need them.
class ControlRequest : public ::testing::Test {
  protected:
    void SetUp() override {
        build_command_registry(t.server);
        // A recognisable password, so that tests can search the log for it.
        t.server.config.admin_password = "Sesame-42";
        ann = &t.add_player({.id = 0, .name = "Ann"});
        fill_roles(t.server, *ann);
        bob = &t.add_player({.id = 1, .team = 1, .name = "Bob"});
        // Discards what the setup logged, because the tests compare the complete list of lines.
        t.take_log();
    }

    TestServer t;
    Player* ann = nullptr;
    Player* bob = nullptr;
};

}  // namespace

TEST(ControlFraming, RecordsAreOneLineEachAndReadBack) {
    struct Case {
        std::string text, record;
    };
    // Control bytes become \xNN, while tabs, backslashes and UTF-8 bytes pass through. Backslashes
    // are not doubled, so a reader cannot tell an escaped newline from the same four characters
    // typed literally, and parsing does not undo the escapes.
    const Case cases[] = {
        {"No players connected", "> No players connected\n"},
        {"", "> \n"},
        {"tab\tstays", "> tab\tstays\n"},
        {"two\nlines", "> two\\x0alines\n"},
        {"\e[31mred\x7f", "> \\x1b[31mred\\x7f\n"},
        {"C:\\path \xc3\xa9", "> C:\\path \xc3\xa9\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(control_reply_record(c.text), c.record) << c.text;
        // The parser takes a line without its newline, so the last character is cut off first.
        std::optional<ControlRecord> back = parse_control_record(c.record.substr(0, c.record.size() - 1));
        ASSERT_TRUE(back.has_value()) << c.text;
        EXPECT_FALSE(back->is_status);
    }
    EXPECT_EQ(parse_control_record("> two\\x0alines")->text, "two\\x0alines");  // shown as the log shows it

    EXPECT_EQ(control_status_record(ControlStatus::Ran), "= ok\n");
    EXPECT_EQ(control_status_record(ControlStatus::Unknown), "= unknown\n");
    EXPECT_EQ(control_status_record(ControlStatus::Refused, "line too long"), "= error line too long\n");
    for (ControlStatus status : {ControlStatus::Ran, ControlStatus::Unknown, ControlStatus::Refused}) {
        const std::string record = control_status_record(status, "why");
        std::optional<ControlRecord> back = parse_control_record(record.substr(0, record.size() - 1));
        ASSERT_TRUE(back.has_value()) << record;
        EXPECT_TRUE(back->is_status);
        EXPECT_EQ(back->status, status);
        // The reason given is written for Refused alone; the other two statuses drop it, so it
        // reads back empty.
        EXPECT_EQ(back->text, status == ControlStatus::Refused ? "why" : "");
    }
    // Parsing is strict: exact case, one space after the mark, nothing after "ok" or "unknown",
    // and "error" must be followed by a space and a reason.
    for (const char* bad : {"", "ok", "=ok", "= OK", "= ok ", "= error", "= errorx", "= unknown now", ">x", " > x"})
        EXPECT_FALSE(parse_control_record(bad).has_value()) << bad;
}

TEST_F(ControlRequest, RepliesGoToTheClientAndOnlyTheCommandToTheLog) {
    // The trailing carriage return is what a client with CRLF line ends would leave. It is removed
    // before the command is looked up, and it does not reach the log either.
    const std::string server = control_answer(t.server, "/server\r");
    EXPECT_EQ(server.rfind("> You are playing on Tessark server. Version Beta 2.0 Compiled on ", 0), 0u) << server;
    // Everything from the first newline on must be the status, which proves that the reply was a
    // single line. The line itself is checked by its beginning because it ends in a compile date.
    EXPECT_EQ(server.substr(server.find('\n')), "\n= ok\n");
    EXPECT_EQ(info_lines(t.take_log()), Texts{"Control socket command: /server"});

    // Console-only refusals are replies too.
    EXPECT_EQ(control_answer(t.server, "/ups 30"), "> You cannot use this command from console\n= ok\n");
    // The status is still ok: it says that the command was found and handled, not that it achieved
    // anything.
    EXPECT_EQ(control_answer(t.server, "/kill"),
              "> You cannot use this command without arguments from console\n= ok\n");
    EXPECT_EQ(info_lines(t.take_log()), (Texts{"Control socket command: /ups 30", "Control socket command: /kill"}));
    EXPECT_TRUE(t.capture->sent.empty());
}

TEST_F(ControlRequest, WhatOthersSawStaysInTheLogAsWell) {
    // Permissions are a bit set indexed by role. As an admin Ann counts as staff, so the staff
    // message has someone to reach.
    ann->permissions = 1u << ROLE_ADMIN;
    EXPECT_EQ(control_answer(t.server, "/admin all hands"),
              "> Staff from Console: all hands\n> Message sent to all staff members online\n= ok\n");
    EXPECT_EQ(system_texts(t, 0), Texts{"Staff from Console: all hands"});
    EXPECT_EQ(control_answer(t.server, "/kick #1"), "> Player Bob (#1) has been kicked\n= ok\n");
    // The staff message and the kick were seen by players, so they are logged as well. The
    // confirmation "Message sent to all staff members online" was for the client alone and is
    // missing here.
    EXPECT_EQ(info_lines(t.take_log()),
              (Texts{"Control socket command: /admin all hands", "Staff from Console: all hands",
                     "Control socket command: /kick #1", "Player Bob (#1) has been kicked"}));
}

TEST_F(ControlRequest, UnknownWordsAndRefusedLines) {
    // The reply shows the word in lower case, as it was looked up. The log keeps it as typed but
    // drops the argument "now".
    EXPECT_EQ(control_answer(t.server, "/Frobnicate now"), "> Unknown command: /frobnicate\n= unknown\n");
    EXPECT_EQ(control_answer(t.server, "players"), "> Unknown command: players\n= unknown\n");
    EXPECT_EQ(info_lines(t.take_log()),
              (Texts{"Control socket command: /Frobnicate", "Control socket command: players"}));

    // Refused unrun and unlogged.
    for (const char* line : {"", "   ", "\t\r",
                             "/say a\x01"
                             "b",
                             "/say \e[2J", "/say a\x7f", "/say a\rb"}) {
        // Eight characters are exactly "= error ", so this checks the kind of answer and leaves
        // the reason open. A carriage return in the middle of a line is refused, although one at
        // the end is accepted.
        EXPECT_EQ(control_answer(t.server, line).substr(0, 8), "= error ") << line;
        EXPECT_EQ(t.take_log(), "") << line;
    }
    EXPECT_EQ(control_answer(t.server, "  "), "= error empty line\n");
    EXPECT_EQ(control_answer(t.server, "/say \x1b"), "= error control bytes in the line\n");
    EXPECT_TRUE(t.capture->sent.empty());
}

TEST_F(ControlRequest, LinesThatMayHoldAPasswordAreLoggedByTheirWordOnly) {
    struct Case {
        const char* line;
        const char* logged;
    };
    // The choice goes by command, not by searching for the password: /say is logged whole even
    // when its text contains it. An unknown word loses its arguments, since it may be a mistyped
    // login. Leading spaces are dropped and the case is kept.
    const Case cases[] = {
        {"/login admin Sesame-42", "/login"},
        {"  /LOGIN admin Sesame-42", "/LOGIN"},
        {"/lgoin admin Sesame-42", "/lgoin"},  // a typo names no command
        {"/say Sesame-42 is the word", "/say Sesame-42 is the word"},
        {"/pm #0 hello", "/pm #0 hello"},
    };
    for (const Case& c : cases) EXPECT_EQ(control_log_text(t.server, c.line), c.logged) << c.line;

    EXPECT_EQ(control_answer(t.server, "/login admin Sesame-42"), "> You cannot use this command from console\n= ok\n");
    const std::string log = t.take_log();
    EXPECT_EQ(info_lines(log), Texts{"Control socket command: /login"});
    // Searches the raw log and not just the INFO lines, so a leak at another level would be found
    // too.
    EXPECT_EQ(log.find("Sesame"), std::string::npos);
}

TEST_F(ControlRequest, TheTerminalConsoleStillPrintsItsReplies) {
    // No capture: the console's INFO lines, byte for byte as before.
    run_command_line(t.server, nullptr, "/ups 30", true);
    // Without a capture in scope, a null player with the console flag set sends the reply to the
    // log.
    run_command_line(t.server, nullptr, "/nosuch", true);
    EXPECT_EQ(info_lines(t.take_log()),
              (Texts{"You cannot use this command from console", "Unknown command: /nosuch"}));

    // Captures nest; the innermost takes the replies, and each ends with its scope.
    ReplyCapture outer;
    {
        ReplyCapture inner;
        // The inner capture takes this line and does not pass it on, which is why outer holds
        // nothing but "second" below.
        send_console_reply("first %d", 1);
        EXPECT_EQ(inner.lines(), Texts{"first 1"});
    }
    send_reply(t.server, nullptr, true, "second");
    send_reply(t.server, ann, false, "to Ann");  // a player's reply is never captured
    EXPECT_EQ(outer.lines(), Texts{"second"});
    EXPECT_EQ(t.take_log(), "");
    EXPECT_EQ(system_texts(t, 0), Texts{"to Ann"});
}

TEST_F(ControlRequest, PlayersListsEveryConnectionInColumns) {
    ann->permissions = 1u << ROLE_ADMIN;
    ann->kills = 7;
    t.peer(0)->roundTripTime = 42;
    // Bob holds two roles but the table has room for one; his row shows guard, the higher of the
    // two.
    bob->permissions = (1u << ROLE_TRUSTED) | (1u << ROLE_GUARD);
    bob->ip = {203, 0, 113, 250};
    // A prefix length of 24 is shown as "/24" after the address; the other rows have no suffix.
    bob->ip_prefix = 24;
    // Ann and Bob are already connected here, so they gain 3:25:09 now and 61 seconds more below,
    // 3:26:10 in all. Cid joins in between and shows 0:01:01.
    t.clock->advance_s(3 * 3600 + 25 * 60 + 9);
    Player& cid = t.add_player({.id = 12, .state = STATE_MAP_SENDING, .team = TEAM_SPECTATOR, .name = "Cid"});
    cid.peer = nullptr;  // no transport behind it: no round trip to show
    t.clock->advance_s(61);
    t.add_player({.id = 5, .state = STATE_LEFT, .name = "Gone"});  // kept for its grenades only
    t.take_log();

    const std::string answer = control_answer(t.server, "/players");
    // Compared as a whole, so column widths, alignment and order by id are all fixed by this text.
    // A change to the table's layout has to be made here and in HEADING together.
    EXPECT_EQ(answer, std::string("> ") + HEADING +
                          "\n"
                          ">   0  Ann               Blue        admin    127.0.0.1              42      7    3:26:10\n"
                          ">   1  Bob               Red         guard    203.0.113.250/24        0      0    3:26:10\n"
                          ">  12  Cid               Spectator   -        127.0.0.1               -      0    0:01:01\n"
                          "= ok\n");
}

TEST_F(ControlRequest, PlayersIsForTheConsoleAdminsAndManagers) {
    struct Case {
        uint64_t permissions;
        bool shown;
    };
    const Case cases[] = {
        {0, false},
        {1u << ROLE_TRUSTED, false},
        {1u << ROLE_GUARD, false},
        {1u << ROLE_MODERATOR, false},
        {1u << ROLE_ADMIN, true},
        {1u << ROLE_MANAGER, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.permissions);
        ann->permissions = c.permissions;
        // Forgets the packets of the previous case, so that the count below covers this run alone.
        t.clear_sent();
        run_command_line(t.server, ann, "/players", false);
        const Texts texts = system_texts(t, 0);
        // Three texts are the heading and one row each for Ann and Bob; a refusal is a single
        // text.
        ASSERT_EQ(texts.size(), c.shown ? 3u : 1u);
        EXPECT_EQ(texts[0], c.shown ? HEADING : "You do not have permissions to use this command");
    }

    // Comes last because the loop above still uses ann, whose record belongs to this table.
    t.server.players.clear();
    EXPECT_EQ(control_answer(t.server, "/players"), "> No players connected\n= ok\n");
}

TEST_F(ControlRequest, APlayersRowShowsAHostileNameAsTheLogWould) {
    bob->name = "Bo\nb\e[2J";
    const std::string answer = control_answer(t.server, "/players");
    // The newline and the escape byte each turn into four visible characters, so the name can
    // neither break the row nor send a command to the terminal.
    EXPECT_NE(answer.find(">   1  Bo\\x0ab\\x1b[2J "), std::string::npos) << answer;
    // Every record is one line: heading, two rows, the status.
    EXPECT_EQ(std::count(answer.begin(), answer.end(), '\n'), 4);
}
