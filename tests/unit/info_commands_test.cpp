// The player and information commands, run through the parser with the real
// registry: what the caller, the other players and the console see.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_replies.h"
#include "commands/parser.h"
#include "commands/registry.h"
#include "fixture.h"

namespace {

using Texts = std::vector<std::string>;

// Ann has id 0 and Bob id 1, both in the game, while Cid holds id 3 without having got there. Id 2
// is left free, so the tests can tell an unused id from one whose player is still loading. The
// registry is built before any command runs, because the parser and the help list both work from
// it.
class InfoCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        build_command_registry(t.server);
        ann = &t.add_player({.id = 0, .name = "Ann"});
        bob = &t.add_player({.id = 1, .team = 1, .name = "Bob"});
        t.add_player({.id = 3, .state = STATE_MAP_SENDING, .name = "Cid"});  // still loading the map
        t.take_log();
    }
    // Runs a line as Ann; the system messages she received.
    Texts as_ann(const std::string& line) {
        // Only the packets are cleared here, not the log. A test that checks the log after an
        // as_ann call has to empty it beforehand, or lines from earlier steps would be counted
        // too.
        t.clear_sent();
        run_command_line(t.server, ann, line, false);
        return system_texts(t, 0);
    }
    // Runs a line at the console; the INFO lines it wrote.
    Texts at_console(const std::string& line) {
        // Both records are emptied, so the result holds this command's lines alone and a test can
        // also check that no packet was sent. A null player together with true is how a line from
        // the console is passed to the parser.
        t.clear_sent();
        t.take_log();
        run_command_line(t.server, nullptr, line, true);
        return info_lines(t.take_log());
    }
    // Builds the expected lines with descriptions taken from the command table, so a reworded
    // description needs no change here. The names and their order still come from the test.
    static Texts help_lines(const std::vector<const char*>& names) {
        Texts out;
        for (const char* n : names)
            out.push_back(std::string("[Command: ") + n + ", Description: " + description(n) + "]");
        return out;
    }
    // A name missing from the table gives "?", which shows up as a mismatch in the compared text
    // instead of stopping the test.
    static std::string description(const char* name) {
        for (const Command& c : command_table())
            if (std::string(c.name) == name) return c.description;
        return "?";
    }

    TestServer t;
    Player* ann = nullptr;
    Player* bob = nullptr;
};

const char* const HEADING = "Commands available to you:";

}  // namespace

TEST_F(InfoCommands, HelpListsWhatTheCallerMayRunDescendingWithTheHeadingLast) {
    // The order is descending by name, so "/ups" leads and "/admin" closes the list. A player
    // without any role bit set gets these eleven.
    const std::vector<const char*> open = {"/ups",   "/server", "/ratio", "/pm",     "/login", "/kill",
                                           "/intel", "/help",   "/clin",  "/client", "/admin"};
    Texts expected = help_lines(open);
    expected.push_back(HEADING);
    EXPECT_EQ(as_ann("/help"), expected);
    EXPECT_EQ(as_ann("/help me please"), expected);  // arguments are ignored

    // permissions is a bit mask with one bit for each role, hence the shift. The trusted role adds
    // only "/logout", which sorts just before "/login"; the rest of the list stays the same.
    ann->permissions = 1u << ROLE_TRUSTED;
    expected = help_lines({"/ups", "/server", "/ratio", "/pm", "/logout", "/login", "/kill", "/intel", "/help", "/clin",
                           "/client", "/admin"});
    expected.push_back(HEADING);
    EXPECT_EQ(as_ann("/help"), expected);

    // A guard sees every command but the moderator and admin ones.
    ann->permissions = 1u << ROLE_GUARD;
    Texts guard = as_ann("/help");
    // The count includes the heading: 32 command lines and one heading make 33. For the manager
    // below, 39 commands and the heading make 40.
    ASSERT_EQ(guard.size(), 33u);
    EXPECT_EQ(guard.front(), help_lines({"/wban"})[0]);
    EXPECT_EQ(guard.back(), HEADING);
    for (const char* hidden : {"/master", "/reloadconfig", "/reset", "/rollback", "/tp", "/tpc"})
        EXPECT_EQ(std::count(guard.begin(), guard.end(), help_lines({hidden})[0]), 0) << hidden;

    ann->permissions = 1u << ROLE_MANAGER;
    EXPECT_EQ(as_ann("/help").size(), 40u);
}

TEST_F(InfoCommands, HelpAtTheConsoleShowsTheHeadingFirstAndAll39) {
    Texts lines = at_console("/help");
    ASSERT_EQ(lines.size(), 40u);
    EXPECT_EQ(lines[0], HEADING);
    Texts all;
    // The console's lines must match server.command_list entry by entry. That list is already
    // descending, so the only difference from a player's help is that the heading stands at index
    // 0 instead of at the end.
    for (const Command* c : t.server.command_list) all.push_back(help_lines({c->name})[0]);
    EXPECT_EQ(Texts(lines.begin() + 1, lines.end()), all);
    EXPECT_EQ(lines[1], help_lines({"/wban"})[0]);
    EXPECT_EQ(lines[39], help_lines({"/admin"})[0]);
    EXPECT_TRUE(t.capture->sent.empty());
}

// The range is checked on the number as typed, before the fraction is dropped. So 300.9 is refused
// although its whole part is 300, while 60.75 is accepted, echoed as 60.75 and stored as 60.
// Exponents are understood (1e2 gives 100) and letters after the number are ignored (20fps gives
// 20). With no argument or with two, nothing is answered and nothing changes.
TEST_F(InfoCommands, UpsAcceptsOneTo300AndKeepsTheWholePart) {
    const char* const FAILED = "Changing UPS failed. Please select value between 1 and 300";
    struct Case {
        const char* line;
        Texts reply;
        uint16_t ups;
    };
    const Case cases[] = {
        {"/ups 0", {FAILED}, 60},
        {"/ups 0.5", {FAILED}, 60},
        {"/ups 1", {"UPS changed to 1.00 successfully"}, 1},
        {"/ups 300", {"UPS changed to 300.00 successfully"}, 300},
        {"/ups 300.9", {FAILED}, 60},
        {"/ups 301", {FAILED}, 60},
        {"/ups 60.75", {"UPS changed to 60.75 successfully"}, 60},
        {"/ups 1e2", {"UPS changed to 100.00 successfully"}, 100},
        {"/ups 20fps", {"UPS changed to 20.00 successfully"}, 20},
        {"/ups -5", {FAILED}, 60},
        {"/ups fast", {FAILED}, 60},
        {"/ups nan", {FAILED}, 60},
        {"/ups inf", {FAILED}, 60},
        {"/ups", {}, 60},
        {"/ups 30 40", {}, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The value is put back to 60 before each line, so a refused case that expects 60 can't
        // pass or fail because of what an earlier case stored.
        ann->ups = 60;
        EXPECT_EQ(as_ann(c.line), c.reply);
        EXPECT_EQ(ann->ups, c.ups);
    }
    EXPECT_EQ(at_console("/ups 30"), Texts{"You cannot use this command from console"});
}

// With no deaths the kills are divided by 1, so 7 kills give 7.000000 while the text still reports
// "Deaths: 0". With two deaths 7 / 2 gives 3.5, and Bob's 1 / 3 is printed as 0.333333.
TEST_F(InfoCommands, RatioDividesByAtLeastOneDeath) {
    ann->kills = 7;
    EXPECT_EQ(as_ann("/ratio"), Texts{"Ann has kill to death ratio of: 7.000000 (Kills: 7, Deaths: 0)"});
    ann->deaths = 2;
    EXPECT_EQ(as_ann("/ratio"), Texts{"Ann has kill to death ratio of: 3.500000 (Kills: 7, Deaths: 2)"});
    bob->kills = 1;
    bob->deaths = 3;
    const std::string about_bob = "Bob has kill to death ratio of: 0.333333 (Kills: 1, Deaths: 3)";
    EXPECT_EQ(as_ann("/ratio #1"), Texts{about_bob});
    // An id nobody has gets an error, but a player who is connected and still loading gets no
    // reply at all.
    EXPECT_EQ(as_ann("/ratio #9"), Texts{"ID not in range or player doesnt exist"});
    EXPECT_EQ(as_ann("/ratio #3"), Texts{});  // not in the game yet
    // Anything but one good reference is about the caller.
    for (const char* own : {"/ratio x", "/ratio #1 #3", "/ratio \"\""}) EXPECT_EQ(as_ann(own).size(), 1u) << own;
    // Two references do not select the first one: the answer is about Ann although "#1" alone
    // would have named Bob.
    EXPECT_EQ(as_ann("/ratio #1 #3")[0].substr(0, 4), "Ann ");

    // The console has no player to fall back on, so a missing or malformed reference is an error
    // here, where Ann would have got her own ratio.
    EXPECT_EQ(at_console("/ratio #1"), Texts{about_bob});
    EXPECT_EQ(at_console("/ratio"), Texts{"You cannot use this command from console without argument"});
    EXPECT_EQ(at_console("/ratio #x"), Texts{"You cannot use this command from console without argument"});
}

TEST_F(InfoCommands, ClientNamesTheClientItsVersionAndSystem) {
    // The client's name is chosen by client_id: 'B' gives Ironlath and 'o' gives Corvane. Both 'a'
    // and an id that was never set give Quillon, so Quillon is also what a player who reported
    // nothing appears to run.
    bob->client_id = 'B';
    bob->client_version_major = 0;
    bob->client_version_minor = 1;
    bob->client_version_revision = 5;
    bob->client_os = "Linux";
    ann->client_os = "";
    EXPECT_EQ(as_ann("/client #1"), Texts{"Player Bob is running Ironlath version 0.1.5 on Linux"});
    EXPECT_EQ(as_ann("/clin #1"), Texts{"Player Bob is running Ironlath version 0.1.5 on Linux"});
    EXPECT_EQ(as_ann("/client"), Texts{"Player Ann is running Quillon version 0.0.0 on "});  // never reported
    ann->client_id = 'o';
    EXPECT_EQ(as_ann("/client"), Texts{"Player Ann is running Corvane version 0.0.0 on "});
    bob->client_id = 'a';
    EXPECT_EQ(as_ann("/client #1"), Texts{"Player Bob is running Quillon version 0.1.5 on Linux"});

    // A well-formed reference that finds nobody in the game is told apart from one that can't be
    // read. "#40", "#2" and "#3" are the first kind; "1" without the sign and "#-1" are the
    // second.
    EXPECT_EQ(as_ann("/client #40"), Texts{"Invalid ID. Player doesnt exist"});
    EXPECT_EQ(as_ann("/client #2"), Texts{"Invalid ID. Player doesnt exist"});
    EXPECT_EQ(as_ann("/client #3"), Texts{"Invalid ID. Player doesnt exist"});  // not in the game yet
    EXPECT_EQ(as_ann("/client 1"), Texts{"Invalid ID. Wrong format"});
    EXPECT_EQ(as_ann("/client #-1"), Texts{"Invalid ID. Wrong format"});
    EXPECT_EQ(as_ann("/client #1 #0"), Texts{"Too many arguments"});

    EXPECT_EQ(at_console("/client"), Texts{"No ID given"});
    EXPECT_EQ(at_console("/client #1 #0"), Texts{"Too many arguments"});
    EXPECT_EQ(at_console("/client #1"), Texts{"Player Bob is running Quillon version 0.1.5 on Linux"});
}

// Exactly one character after the digits is dropped, whatever it is. "#1hello" therefore loses its
// h and arrives as "ello", and of two blanks the second is kept as part of the message.
TEST_F(InfoCommands, PmTakesTheCharacterAfterTheNumberAsTheSeparator) {
    EXPECT_EQ(as_ann("/pm #1 hello there"), Texts{"PM sent to Bob"});
    EXPECT_EQ(system_texts(t, 1), Texts{"PM from Ann: hello there"});
    EXPECT_EQ(as_ann("/pm #1hello"), Texts{"PM sent to Bob"});
    EXPECT_EQ(system_texts(t, 1), Texts{"PM from Ann: ello"});
    EXPECT_EQ(as_ann("/pm #1  two blanks"), Texts{"PM sent to Bob"});
    EXPECT_EQ(system_texts(t, 1), Texts{"PM from Ann:  two blanks"});

    // These fail before any player is looked up, which is why "#256" gets this text and "#9", a
    // readable id without a player, gets the other one. "#1 " has its separator but no message
    // after it.
    for (const char* bad : {"/pm", "/pm #1", "/pm #1 ", "/pm 1 hi", "/pm # hi", "/pm #-1 hi", "/pm #256 hi"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(as_ann(bad), Texts{"No ID or invalid message"});
        EXPECT_TRUE(system_texts(t, 1).empty());
    }
    EXPECT_EQ(as_ann("/pm #9 hi"), Texts{"ID not in range or player doesnt exist"});
    EXPECT_EQ(as_ann("/pm #3 hi"), Texts{});  // not in the game yet
    // The capture is checked as a whole, so this covers both ends: Cid gets no message and Ann is
    // not told that it failed.
    EXPECT_TRUE(t.capture->sent.empty());

    EXPECT_EQ(at_console("/pm #1 from the desk"), Texts{"PM sent to Bob"});
    EXPECT_EQ(system_texts(t, 1), Texts{"PM from Console: from the desk"});
}

// A recipient needs a staff role and must be in the game. Gus has both, Lou is an admin who is
// still loading, and Bob is in the game with a role that does not count, so only Gus is sent the
// message.
TEST_F(InfoCommands, AdminReachesTheStaffInTheGameAndTheConsole) {
    Player& guard = t.add_player({.id = 4, .name = "Gus"});
    guard.permissions = 1u << ROLE_GUARD;
    Player& loading = t.add_player({.id = 5, .state = STATE_MAP_SENT, .name = "Lou"});
    loading.permissions = 1u << ROLE_ADMIN;
    bob->permissions = 1u << ROLE_TRUSTED;  // trusted is not staff
    t.take_log();

    EXPECT_EQ(as_ann("/admin someone is flying"), Texts{"Message sent to all staff members online"});
    EXPECT_EQ(system_texts(t, 4), Texts{"Staff from Ann: someone is flying"});
    EXPECT_TRUE(t.sent_to(1).empty());
    EXPECT_TRUE(t.sent_to(5).empty());
    EXPECT_EQ(info_lines(t.take_log()), Texts{"Staff from Ann: someone is flying"});

    EXPECT_EQ(as_ann("/admin"), Texts{"Invalid message"});
    EXPECT_EQ(as_ann("/admin "), Texts{"Invalid message"});

    ann->admin_muted = 1;
    EXPECT_EQ(as_ann("/admin let me out"), Texts{"You are not allowed to use this command (Admin muted)"});
    EXPECT_TRUE(t.sent_to(4).empty());
    // The log was last emptied after the delivered message, so this also shows that the two empty
    // messages left nothing in it, besides the muted one.
    EXPECT_EQ(t.take_log(), "");

    // The console sees its own message, as it sees those of players, and then the confirmation.
    // Both are INFO lines, and their order is part of the check.
    EXPECT_EQ(at_console("/admin shift change"),
              (Texts{"Staff from Console: shift change", "Message sent to all staff members online"}));
    EXPECT_EQ(system_texts(t, 4), Texts{"Staff from Console: shift change"});
}

// Two records are compared: has_intel on each player and intel_held in the match. A flag set while
// no player carries anything adds a line about the disagreement. With both flags set only team 0
// is named.
TEST_F(InfoCommands, IntelNamesTheCarriersOrSaysNobodyHoldsIt) {
    EXPECT_EQ(as_ann("/intel"), Texts{"Intel is not being held"});
    t.server.match.intel_held[1] = 1;
    EXPECT_EQ(as_ann("/intel"),
              (Texts{"Intel is not being held but intel of team 1 thinks it is", "Intel is not being held"}));
    t.server.match.intel_held[0] = 1;
    EXPECT_EQ(as_ann("/intel"),
              (Texts{"Intel is not being held but intel of team 0 thinks it is", "Intel is not being held"}));
    // Once a player carries intel the flags no longer matter to the reply: both are still set
    // here, yet only the carriers are listed, in id order.
    bob->has_intel = 1;
    t.player(3).has_intel = 1;  // still loading, but connected
    EXPECT_EQ(as_ann("/intel"), (Texts{"Player Bob (#1) has intel", "Player Cid (#3) has intel"}));
    EXPECT_EQ(at_console("/intel"), (Texts{"Player Bob (#1) has intel", "Player Cid (#3) has intel"}));
}

// The build time differs from build to build, so the fixed prefix is compared exactly and the rest
// is checked only for its shape.
TEST_F(InfoCommands, ServerGivesTheVersionAndBuildTime) {
    const Texts reply = as_ann("/server");
    ASSERT_EQ(reply.size(), 1u);
    // The compiler's date and time: "Mmm dd yyyy hh:mm:ss", the day padded with a blank.
    const std::string prefix = "You are playing on Tessark server. Version Beta 2.0 Compiled on ";
    ASSERT_EQ(reply[0].rfind(prefix, 0), 0u) << reply[0];
    const std::string stamp = reply[0].substr(prefix.size());
    static constexpr std::string_view MONTHS = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const std::string_view shape = "Mmm dd yyyy hh:mm:ss";
    ASSERT_EQ(stamp.size(), shape.size()) << stamp;
    // A month must start at a multiple of 3 in MONTHS, so "Feb" at 3 passes and "anF" at 1 does
    // not. The next check is needed as well, because npos is itself divisible by 3 and a text that
    // isn't found would pass this one.
    EXPECT_EQ(MONTHS.find(stamp.substr(0, 3)) % 3, 0u) << stamp;
    EXPECT_NE(MONTHS.find(stamp.substr(0, 3)), std::string_view::npos) << stamp;
    // The month's three letters were checked above, so the walk starts at 3. Index 4 is the first
    // character of the day, the only place where a blank may stand for a digit, as in "Jan  5".
    for (size_t i = 3; i < shape.size(); ++i) {
        if (shape[i] == ' ' || shape[i] == ':')
            EXPECT_EQ(stamp[i], shape[i]) << stamp;
        else if (i == 4)
            EXPECT_TRUE(stamp[i] == ' ' || (stamp[i] >= '1' && stamp[i] <= '3')) << stamp;
        else
            EXPECT_TRUE(stamp[i] >= '0' && stamp[i] <= '9') << stamp;
    }
    EXPECT_EQ(at_console("/server anything"), reply);
}
