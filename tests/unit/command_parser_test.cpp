// The command parser against a table of its own (handlers that record what
// they were given), the registry built from the real table, and command lines
// arriving through chat.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "command_replies.h"
#include "commands/parser.h"
#include "commands/player_ref.h"
#include "commands/registry.h"
#include "fixture.h"
#include "game/chat.h"
#include "game/player_reset.h"
#include "log/messages.h"

namespace {

// The replies are spelled out here rather than taken from the parser, so a change in its wording
// makes a test fail.
constexpr const char* MISSING = "Failed to parse the command: missing a \" symbol";
constexpr const char* AFTER = "Failed to parse the command: found more symbols after the \" symbol";
constexpr const char* STRAY = "Failed to parse the command: found a stray \" symbol";
constexpr const char* DENIED = "You do not have permissions to use this command";

// record is a plain function with no state of its own, so the calls it is given are kept in a
// global, which has to be cleared before a case counts them.
std::vector<CommandCall> g_calls;
void record(Server&, CommandCall& call) { g_calls.push_back(call); }

// The second field says whether the rest of the line is split into words. Where it is false, as
// for /say, the rest is one argument taken as it stands, quotes included, with just one separator
// removed.
constexpr Command TEST_TABLE[] = {
    {"/kick", true, MASK_GUARD_UP, record, "Kicks"},       {"/mute", true, MASK_GUARD_UP, record, "Mutes"},
    {"/tp", true, MASK_ADMIN_UP, record, "Teleports"},     {"/say", false, MASK_GUARD_UP, record, "Says"},
    {"/logout", false, MASK_ANY_ROLE, record, "Logs out"}, {"/reset", false, MASK_ADMIN_UP, record, "Resets"},
    {"/open", true, MASK_EVERYONE, record, "Open to all"},
};

class Parser : public ::testing::Test {
  protected:
    void SetUp() override {
        g_calls.clear();
        build_command_registry(t.server, TEST_TABLE);
        caller = &t.add_player({.id = 0, .name = "Ann"});
        // Drops whatever the set-up logged, so that tests can compare the log with an empty
        // string.
        t.take_log();
    }
    std::vector<std::string> argv_of(const CommandCall& call) {
        // Only the first argc entries of argv belong to the call.
        return std::vector<std::string>(call.argv.begin(), call.argv.begin() + call.argc);
    }

    TestServer t;
    Player* caller = nullptr;
};

// Gives " w1 w2" for 2; the leading space lets it be appended straight to a command.
std::string words(int n) {
    std::string s;
    for (int i = 1; i <= n; ++i) s += " w" + std::to_string(i);
    return s;
}

// The argv that words(n) should produce, with the command itself as the first entry.
std::vector<std::string> expected_words(const char* command, int n) {
    std::vector<std::string> v{command};
    for (int i = 1; i <= n; ++i) v.push_back("w" + std::to_string(i));
    return v;
}

}  // namespace

TEST_F(Parser, SplitsLinesIntoArgumentsOrAnswersTheError) {
    struct Case {
        std::string line;
        std::vector<std::string> argv;  // empty: the handler must not run
        const char* error;              // the one reply, when not null
    };
    // The command is folded to lower case, while arguments keep theirs. Empty quotes yield no
    // argument. A backslash before a quote makes that quote an ordinary character, and both stay
    // in the argument. A split line holds at most 32 entries with the command, so after 31 words
    // the parser stops and does not notice an unclosed quote, but after 30 it still does.
    const Case cases[] = {
        {"/KICK #3", {"/kick", "#3"}, nullptr},
        {"/Kick #Ab", {"/kick", "#Ab"}, nullptr},
        {"/tp  #1    #2", {"/tp", "#1", "#2"}, nullptr},
        {"/mute \t a \t b\t ", {"/mute", "a", "b"}, nullptr},
        {"/mute \"#2\"", {"/mute", "#2"}, nullptr},
        {"/mute \"\"", {"/mute"}, nullptr},
        {"/mute \"\" #2 \"\"", {"/mute", "#2"}, nullptr},
        {"/mute \"a b\" c", {"/mute", "a b", "c"}, nullptr},
        {"/mute \"#2\"x", {}, AFTER},
        {"/mute #\"2", {}, STRAY},
        {"/mute \"#2", {}, MISSING},
        {"/mute a b \"c", {}, MISSING},
        {"/mute a\\\"b", {"/mute", "a\\\"b"}, nullptr},
        {"/mute \"a\\\"b\"", {"/mute", "a\\\"b"}, nullptr},
        {"/mute \"ab\\", {}, MISSING},
        {"/mute ab\\", {"/mute", "ab\\"}, nullptr},
        {"/mute a\\ b", {"/mute", "a\\ b"}, nullptr},
        {"/mute\na", {"/mute", "\na"}, nullptr},  // only space and tab separate tokens
        {"/say  hello", {"/say", " hello"}, nullptr},
        {"/say \"un closed", {"/say", "\"un closed"}, nullptr},
        {"/say ", {"/say"}, nullptr},
        {"/say", {"/say"}, nullptr},
        {"/mute" + words(40), expected_words("/mute", 31), nullptr},
        {"/mute" + words(31), expected_words("/mute", 31), nullptr},
        {"/mute" + words(31) + " \"unclosed", expected_words("/mute", 31), nullptr},  // never read
        {"/mute" + words(30) + " \"unclosed", {}, MISSING},
    };
    // A role high enough for the commands used here, so that no row fails on permissions.
    caller->permissions = 1u << ROLE_MANAGER;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        g_calls.clear();
        t.clear_sent();
        run_command_line(t.server, caller, c.line, false);
        if (c.argv.empty()) {
            EXPECT_TRUE(g_calls.empty());
        } else {
            ASSERT_EQ(g_calls.size(), 1u);
            EXPECT_EQ(argv_of(g_calls[0]), c.argv);
            EXPECT_EQ(g_calls[0].player, caller);
            EXPECT_FALSE(g_calls[0].from_console);
        }
        EXPECT_EQ(system_texts(t, 0), c.error ? std::vector<std::string>{c.error} : std::vector<std::string>{});
    }
    // Errors in a player's line are answered to that player and leave nothing in the log, over the
    // whole table.
    EXPECT_EQ(t.take_log(), "");
}

TEST_F(Parser, WordsThatNameNoCommandAreSilentInChatAndNamedAtTheConsole) {
    caller->permissions = 1u << ROLE_MANAGER;
    struct Case {
        std::string line;
        std::string console_word;  // what the console is told of; empty: nothing
    };
    // Five thousand bytes longer than a real command. Its start is "/kick", so it also shows that
    // a long word is not taken for the command it begins with.
    const std::string long_word = "/kick" + std::string(5000, 'k');
    const Case cases[] = {
        {"/nosuchcommand", "/nosuchcommand"},
        {"/kic #3", "/kic"},
        {"/kick#3", "/kick#3"},
        {"kick #3", "kick"},
        {"/NoSuch Thing", "/nosuch"},  // as looked up: folded after the "/"
        {"", ""},
        {"   ", ""},
        {"/", "/"},
        {"/kickx", "/kickx"},
        {long_word + " #3", long_word.substr(0, 1000)},  // as looked up: its first 1000 bytes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 40));
        // false tells the caller that the line named no command; a player gets no other sign of
        // it.
        EXPECT_FALSE(run_command_line(t.server, caller, c.line, false));
        EXPECT_EQ(t.take_log(), "");
        // Captured, so the long word is seen whole rather than cut to the log's line length.
        ReplyCapture console;
        EXPECT_FALSE(run_command_line(t.server, nullptr, c.line, true));
        EXPECT_EQ(console.lines(), c.console_word.empty()
                                       ? std::vector<std::string>{}
                                       : std::vector<std::string>{"Unknown command: " + c.console_word});
    }
    EXPECT_TRUE(g_calls.empty());
    EXPECT_TRUE(t.capture->sent.empty());
    EXPECT_EQ(t.take_log(), "");
    // With no ReplyCapture in place the console's answer goes to the log as an info line.
    run_command_line(t.server, nullptr, "/nosuchcommand", true);
    EXPECT_EQ(info_lines(t.take_log()), std::vector<std::string>{"Unknown command: /nosuchcommand"});
}

// Blanks before the command word are skipped and must not shift where its arguments begin. For
// /say, one of the two spaces after the word is the separator and the other stays in the text.
TEST_F(Parser, ArgumentsFollowTheWordWhereverItStarts) {
    run_command_line(t.server, nullptr, "  /say  hello", true);
    run_command_line(t.server, nullptr, "\t/tp #1 #2", true);
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(argv_of(g_calls[0]), (std::vector<std::string>{"/say", " hello"}));
    EXPECT_EQ(argv_of(g_calls[1]), (std::vector<std::string>{"/tp", "#1", "#2"}));
}

TEST_F(Parser, RolesAreCheckedAgainstTheMaskAfterSplitting) {
    struct Case {
        uint64_t permissions;
        bool from_console;
        const char* line;
        bool runs;
        const char* reply;  // to the player, or on the console log
    };
    // /open runs for a player with no role at all. The console is not held to a mask, so it may
    // use /reset with no permissions, but its quotes are checked like a player's.
    const Case cases[] = {
        {0, false, "/open a", true, nullptr},
        {1u << ROLE_TRUSTED, false, "/logout", true, nullptr},
        {1u << ROLE_TRUSTED, false, "/kick #1", false, DENIED},
        {0, false, "/logout", false, DENIED},
        {1u << ROLE_GUARD, false, "/kick #1", true, nullptr},
        {1u << ROLE_GUARD, false, "/tp #1 #2", false, DENIED},
        {1u << ROLE_ADMIN, false, "/tp #1 #2", true, nullptr},
        {uint64_t(1) << 40 | 1u << 8, false, "/logout", false, DENIED},  // roles live in the low byte only
        {0, false, "/kick \"#3", false, MISSING},                        // the split is judged first
        {0, true, "/reset", true, nullptr},
        {0, true, "/kick \"#3", false, MISSING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        g_calls.clear();
        t.clear_sent();
        t.take_log();
        caller->permissions = c.permissions;
        // The console has no player, so null is passed and the permissions set above play no part.
        run_command_line(t.server, c.from_console ? nullptr : caller, c.line, c.from_console);
        ASSERT_EQ(g_calls.size(), c.runs ? 1u : 0u);
        if (c.runs) {
            EXPECT_EQ(g_calls[0].from_console, c.from_console);
            // The handler is also given the mask of its command, the same one as in the registry.
            EXPECT_EQ(g_calls[0].mask, t.server.commands.at(g_calls[0].argv[0]).permissions);
        }
        const std::vector<std::string> reply = c.reply ? std::vector<std::string>{c.reply} : std::vector<std::string>{};
        if (c.from_console) {
            // The answer goes one way only: to the log for the console, to the player's chat for a
            // player.
            EXPECT_TRUE(t.capture->sent.empty());
            EXPECT_EQ(info_lines(t.take_log()), reply);
        } else {
            EXPECT_EQ(system_texts(t, 0), reply);
            EXPECT_EQ(t.take_log(), "");
        }
    }
}

TEST(PlayerReference, AcceptsAHashAndANumberUpTo255) {
    struct Case {
        const char* text;
        std::optional<uint8_t> id;
    };
    // The "#" has to come first. After it blanks, a sign and leading zeros are accepted, and
    // reading stops at the first character that is not a digit, so "#3x" is 3. A sign must be
    // followed directly by a digit, so "#- 3" fails. The value must lie from 0 to 255: "#-0"
    // passes, "#-1" and "#256" do not, and a number too long for an integer is refused rather than
    // wrapped.
    const Case cases[] = {
        {"#3", 3},
        {"#03", 3},
        {"#3x", 3},
        {"# 3", 3},
        {"#+3", 3},
        {"#255", 255},
        {"#0", 0},
        {"#256", {}},
        {"#-1", {}},
        {"#", {}},
        {"3", {}},
        {"#x", {}},
        {"", {}},
        {"##3", {}},
        {"#- 3", {}},
        {"x#3", {}},
        {"#99999999999999999999", {}},
        {"#-99999999999999999999", {}},
        {"#-0", 0},
        {"#\t12", 12},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_player_reference(c.text), c.id) << c.text;
}

TEST(Registry, FindsEveryCommandByItsExactNameAndListsThemDescending) {
    TestServer t;
    build_command_registry(t.server);
    // The count and the names below are those of the real table, so they have to change when a
    // command is added or removed.
    ASSERT_EQ(t.server.commands.size(), 39u);
    ASSERT_EQ(t.server.command_list.size(), 39u);
    for (const Command& c : command_table()) {
        ASSERT_EQ(t.server.commands.count(c.name), 1u) << c.name;
        EXPECT_EQ(t.server.commands.at(c.name).handler, c.handler);
    }
    // The registry compares names exactly. Folding "/KICK" to lower case is the parser's work,
    // done before the lookup.
    for (const char* near : {"/kic", "/kick ", "/KICK", "kick", "/bans"}) EXPECT_EQ(t.server.commands.count(near), 0u);

    std::vector<std::string> names;
    for (const Command* c : t.server.command_list) names.push_back(c->name);
    // Ascending when read from the back means descending from the front.
    EXPECT_TRUE(std::is_sorted(names.rbegin(), names.rend())) << names.front();
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 6),
              (std::vector<std::string>{"/wban", "/ups", "/undoban", "/undo", "/unbanrange", "/unban"}));
    // A name that is the beginning of another sorts lower, so "/admin" comes after "/adminmute"
    // here.
    EXPECT_EQ(names[37], "/adminmute");
    EXPECT_EQ(names[38], "/admin");
    // The list points at the registry's own copies.
    for (const Command* c : t.server.command_list) EXPECT_EQ(c, &t.server.commands.at(c->name));

    // Building again replaces instead of adding.
    build_command_registry(t.server);
    EXPECT_EQ(t.server.command_list.size(), 39u);
}

namespace {

// Command lines typed as chat, with the real registry.
class ChatCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        build_command_registry(t.server);
        // The password that the login test types and then looks for in the log.
        t.server.config.admin_password = "Secret";
        ann = &t.add_player({.id = 0, .name = "Ann"});
        fill_roles(t.server, *ann);
        t.add_player({.id = 1, .name = "Bob"});
        t.take_log();
    }
    void say(const std::string& text) {
        // The text is sent with a closing zero byte.
        t.deliver(on_chat_message, *ann, pkt::ChatMessage{ann->id, 0, {text + '\0'}});
        // Half a second passes after each line, so that two lines do not arrive at the same
        // moment.
        t.clock->advance_ns(500'000'000);
    }

    TestServer t;
    Player* ann = nullptr;
};

}  // namespace

TEST_F(ChatCommands, AnUnknownCommandLeavesOnlyTheChatLogLine) {
    say("/nosuchcommand");
    // Neither Ann nor Bob is sent anything: the line is not answered and not relayed as chat.
    EXPECT_TRUE(t.capture->sent.empty());
    EXPECT_EQ(info_lines(t.take_log()), (std::vector<std::string>{"Player Ann (#0) (Global) said: /nosuchcommand"}));
}

TEST_F(ChatCommands, ALoginLineRunsButItsPasswordNeverReachesTheLog) {
    say("/LOGIN admin Secret");
    EXPECT_EQ(ann->permissions, 1u << ROLE_ADMIN);
    EXPECT_EQ(system_texts(t, 0), (std::vector<std::string>{"You logged in as admin"}));
    const std::string log = t.take_log();
    // The log keeps the word as it was typed, in capitals, and drops what follows it, including
    // the role name.
    EXPECT_EQ(info_lines(log), (std::vector<std::string>{"Player Ann (#0) (Global) said: /LOGIN"}));
    EXPECT_EQ(log.find("Secret"), std::string::npos);
    EXPECT_TRUE(t.sent_to(1).empty());  // a command is never relayed as chat
}

TEST_F(ChatCommands, AMutedPlayersCommandsStillRun) {
    ann->muted = 1;
    say("/ratio");
    // Muting stops talk but not commands. The one reply goes to Ann, and Bob sees nothing.
    EXPECT_EQ(system_texts(t, 0).size(), 1u);
    EXPECT_TRUE(t.sent_to(1).empty());
}
