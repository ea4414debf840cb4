// The sandbox of the scripts: every way out we know of is tried from inside a
// real chat handler, and the server goes on playing for the others.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "events/emit.h"
#include "game/chat.h"
#include "protocol/packets.h"
#include "script/sandbox.h"
#include "script/script.h"
#include "script_fixture.h"

namespace {

// Scripts are loaded under limits chosen so that the instruction budget and the memory cap stop
// them and the clock does not, which keeps the results the same on a slow machine. Most tests then
// deliver a chat line from Ann, which runs the script's handler, and read the log and what Bob
// heard. A faulty handler must leave the event as it was and be reported with its script, line and
// event; repeated faults switch it off. The cost estimate for Lua patterns, pattern_steps, is
// checked directly with numbers.
constexpr uint64_t SECOND = 1'000'000'000ull;

// Deterministic limits: the instruction budget and the memory cap stop a
// script here, never the clock.
SandboxLimits test_limits() {
    SandboxLimits limits;
    // This is 4 MiB. The string bomb below keeps strings of about 60,000 characters and so reaches
    // it after some 70 of its 1000 rounds.
    limits.memory_bytes = 4u << 20;
    limits.call_time_ns = 600 * SECOND;
    limits.load_time_ns = 600 * SECOND;
    return limits;
}

std::vector<uint8_t> chat(uint8_t id, const std::string& text) {
    std::vector<uint8_t> b{pkt::ID_CHAT_MESSAGE, id, 0};
    for (char c : text) b.push_back(uint8_t(c));
    b.push_back(0);
    return b;
}

class Sandbox : public ::testing::Test {
  protected:
    // A constructor and not SetUp, because the limits must be given to the script server when it
    // is built.
    Sandbox() : s(test_limits()) {
        s.t.add_player({.id = 0, .team = 0, .name = "Ann"});
        s.t.add_player({.id = 1, .team = 1, .name = "Bob"});
    }
    // Each call also moves the clock on by one second, which counts in the tests that measure
    // faults per minute.
    void say(uint8_t id, const std::string& text) {
        s.t.clock->advance_ns(SECOND);  // past the chat pace
        s.t.deliver(on_chat_message, s.t.player(id), chat(id, text));
    }
    // Chat lines player 1 was sent, as their texts.
    std::vector<std::string> heard() {
        std::vector<std::string> out;
        // System messages are left out, so the result holds just what players said.
        for (const auto& m : s.t.received<pkt::ChatMessage>(1))
            if (m.chat_type != 2) out.push_back(m.text.value.substr(0, m.text.value.find('\0')));
        return out;
    }
    ScriptServer s;
};

struct Escape {
    const char* what;
    const char* code;      // runs as line 2 of the chat handler
    const char* expected;  // in the fault's log line
};

// The expected text is a part of the log line, enough to tell which guard stopped the script: a
// missing global, the instruction budget, the memory cap or a string cap. In the row "string past
// the cap" 60,000 characters are still accepted and the doubled 120,000 are not. In the last row
// the log shows just the word "table", because asking the error object for its text would run the
// script's endless loop again.
const Escape ESCAPES[] = {
    {"io library", "io.open('owned', 'w')", "scripts/esc.lua:2: attempt to index a nil value (global 'io')"},
    {"os library", "os.execute('touch owned')", "attempt to index a nil value (global 'os')"},
    {"process exit", "os.exit(1)", "attempt to index a nil value (global 'os')"},
    {"debug library", "debug.sethook()", "attempt to index a nil value (global 'debug')"},
    {"native loader", "package.loadlib('libc.so.6', 'system')", "attempt to index a nil value (global 'package')"},
    {"require", "require('io')", "attempt to call a nil value (global 'require')"},
    {"load", "load('return 1')()", "attempt to call a nil value (global 'load')"},
    {"loadfile", "loadfile('/etc/passwd')", "attempt to call a nil value (global 'loadfile')"},
    {"dofile", "dofile('/etc/passwd')", "attempt to call a nil value (global 'dofile')"},
    {"collectgarbage", "collectgarbage('collect')", "attempt to call a nil value (global 'collectgarbage')"},
    {"string.dump", "string.dump(print)", "attempt to call a nil value (field 'dump')"},
    {"dump through the string metatable", "getmetatable('').__index.dump(print)",
     "attempt to call a nil value (field 'dump')"},
    {"string.pack", "string.pack('c999999999', '')", "attempt to call a nil value (field 'pack')"},
    {"coroutine", "coroutine.create(print)", "attempt to index a nil value (global 'coroutine')"},
    {"endless loop", "while true do end", "scripts/esc.lua:2: instruction budget exceeded"},
    {"endless loop behind pcall", "while true do pcall(function() while true do end end) end",
     "instruction budget exceeded"},
    // The stack grows into the memory cap long before its own limit.
    {"endless recursion", "local function f() return 1 + f() end f()", "out of memory"},
    {"string bomb", "local t, s = {}, ('x'):rep(60000) for i = 1, 1000 do t[i] = s .. i end", "out of memory"},
    {"table bomb", "local t = {} for i = 1, 1e9 do t[i] = {i, i, i, i, i, i, i, i} end", "out of memory"},
    {"huge string.rep", "local s = ('x'):rep(1e9)", "string.rep result of"},
    {"string.rep with a huge separator", "local s = ('x'):rep(1000, ('y'):rep(60000))", "over the string cap"},
    {"string past the cap", "local s = ('x'):rep(60000) s = s .. s", "out of memory"},
    {"slow find", "local a = ('a'):rep(200):find('a-a-a-a-b')", "instruction budget exceeded"},
    {"slow anchored match", "local a = ('a'):rep(5000):match('^(a*)(a*)(a*)b')", "instruction budget exceeded"},
    {"slow gmatch", "for w in ('a'):rep(5000):gmatch('a*a*b') do end", "instruction budget exceeded"},
    {"slow gsub", "local a = ('a'):rep(5000):gsub('a-a-b', '')", "instruction budget exceeded"},
    {"slow balance", "local a = ('('):rep(3000):find('%b()%b()')", "instruction budget exceeded"},
    {"long table.move", "table.move({}, 1, 1e12, 2)", "instruction budget exceeded"},
    {"long table.concat", "table.concat({}, '', 1, 1e12)", "instruction budget exceeded"},
    {"long unpack", "table.unpack({}, 1, 1e8)", "instruction budget exceeded"},
    {"error object that loops when shown", "error(setmetatable({}, {__tostring = function() while true do end end}))",
     "Script esc: table (event, the chat handler)"},
};

TEST_F(Sandbox, EveryEscapeFailsInItsHandlerAndTheGameGoesOn) {
    for (const Escape& e : ESCAPES) {
        SCOPED_TRACE(e.what);
        ASSERT_TRUE(s.run("esc", std::string("tessark.on('chat', function(e)\n") + e.code + "\nend)\n")) << s.error;
        s.t.clear_sent();
        s.t.take_log();
        say(0, "first");
        const std::string log = s.t.take_log();
        EXPECT_NE(log.find("WARNING: Script esc: "), std::string::npos) << log;
        EXPECT_NE(log.find(e.expected), std::string::npos) << log;
        EXPECT_NE(log.find("the chat handler"), std::string::npos) << log;
        // A handler that fails does not take the line away, and the next one
        // (from someone else) is relayed too.
        say(0, "second");
        // The list is compared whole, so a line that was lost, changed or sent twice would show.
        EXPECT_EQ(heard(), (std::vector<std::string>{"first", "second"}));
        // This is the file the io and os rows try to create in the working directory.
        EXPECT_FALSE(std::filesystem::exists("owned"));
    }
}

TEST_F(Sandbox, BytecodeIsRefusedAtLoad) {
    // The length 12 is needed because the sixth byte is a NUL, where the string would otherwise
    // end. The leading escape byte followed by "Lua" is how Lua recognises a precompiled chunk.
    EXPECT_FALSE(s.run("bin", std::string("\x1bLua\x54\x00\x19\x93\r\n\x1a\n", 12) + "junk"));
    EXPECT_NE(s.error.find("attempt to load a binary chunk"), std::string::npos) << s.error;
    EXPECT_TRUE(s.host->scripts().empty());
}

TEST_F(Sandbox, LoadingItselfHasABudget) {
    // Loading runs the script's top level, so a loop there would hang the server before any
    // handler exists.
    EXPECT_FALSE(s.run("spin", "while true do end"));
    EXPECT_NE(s.error.find("script spin: scripts/spin.lua:1: instruction budget exceeded"), std::string::npos)
        << s.error;
    EXPECT_FALSE(s.run("bomb", "local t, x = {}, ('x'):rep(60000) for i = 1, 1e6 do t[i] = x .. i end"));
    EXPECT_NE(s.error.find("out of memory"), std::string::npos) << s.error;
}

TEST_F(Sandbox, EverydayPatternsStillWork) {
    ASSERT_TRUE(s.run("ok", R"(
        tessark.on('chat', function(e)
            local word, rest = e.text:match('^(%S+)%s+(.*)$')
            local n = select(2, e.text:gsub('%s+', ' '))
            local found = e.text:find('a.b', 1, true)
            local parts = {}
            for w in e.text:gmatch('%S+') do parts[#parts + 1] = w end
            table.sort(parts)
            e.text = word .. '|' .. rest .. '|' .. n .. '|' .. tostring(found) .. '|' .. table.concat(parts, ',')
        end)
    )")) << s.error;
    say(0, "vote kick a.b now");
    // The three runs of spaces give 3, "a.b" starts at the 11th character, and the sorted words
    // are joined with commas. The plain find treats the dot as a dot.
    EXPECT_EQ(heard(), (std::vector<std::string>{"vote|kick a.b now|3|11|a.b,kick,now,vote"}));
}

// The arguments are the pattern, its length, the subject's length, whether a leading ^ can anchor,
// and whether the search is plain. A subject of 99 gives a factor of 100 and one of 9 a factor of
// 10, one more than its length.
TEST(PatternSteps, GrowWithTheRepeatedItems) {
    // Plain text costs its length; every repeated item multiplies by the subject.
    EXPECT_EQ(pattern_steps("abc", 3, 99, true, false), 300.0);
    // In a plain search the dot has no special meaning, so the cost is that of "abc": 3 * 100.
    EXPECT_EQ(pattern_steps("a.b", 3, 99, true, true), 300.0);
    EXPECT_EQ(pattern_steps("^a+", 3, 99, true, false), 100.0);
    // Without the anchor the match may start at 100 places, and the repeat costs 100 at each of
    // them: 10000.
    EXPECT_EQ(pattern_steps("a+", 2, 99, true, false), 10000.0);
    // Anchored there is one start, and the two repeats give 10 * 10.
    EXPECT_EQ(pattern_steps("^a-a-b", 6, 9, true, false), 100.0);
    // Not anchorable (gmatch, gsub): one more power for the starts.
    EXPECT_EQ(pattern_steps("^a-a-b", 6, 9, false, false), 1000.0);
    // A dash inside a set is no repetition; a set with its own "]" first is one item.
    EXPECT_EQ(pattern_steps("^[a-z]", 6, 9, true, false), 1.0);
    EXPECT_EQ(pattern_steps("^[]a-]*", 7, 9, true, false), 10.0);
    // An optional item is there or not, so each "?" doubles the cost: 2 * 2.
    EXPECT_EQ(pattern_steps("^%a?%d?", 7, 9, true, false), 4.0);
    // Both the balanced match and the back reference count like a repeat, 10 * 10.
    EXPECT_EQ(pattern_steps("^%b()%1", 7, 9, true, false), 100.0);
}

TEST_F(Sandbox, AFailingHandlerIsSwitchedOffAfterThreeFaultsInARow) {
    ASSERT_TRUE(s.run("bad", "tessark.on('chat', function(e) error('broken') end)")) << s.error;
    s.t.take_log();
    for (int i = 0; i < 3; ++i) say(0, "x");
    const std::string log = s.t.take_log();
    EXPECT_NE(log.find("Script bad: scripts/bad.lua:1: broken (event, the chat handler)"), std::string::npos) << log;
    EXPECT_NE(log.find("Script bad: the chat handler disabled after repeated faults"), std::string::npos) << log;
    say(0, "y");
    // The fourth line raises no error any more, because the handler is no longer called.
    EXPECT_EQ(s.t.take_log().find("broken"), std::string::npos);
}

TEST_F(Sandbox, FiveFaultsWithinAMinuteSwitchAHandlerOff) {
    ASSERT_TRUE(s.run("flaky", "tessark.on('chat', function(e) if e.text == 'bad' then error('no') end end)"))
        << s.error;
    s.t.take_log();
    // The good lines in between break the row of faults, so the rule of three in a row does not
    // apply and only the count within a minute can switch the handler off.
    for (int i = 0; i < 4; ++i) {
        say(0, "bad");
        say(0, "good");
    }
    EXPECT_EQ(s.t.take_log().find("disabled"), std::string::npos);
    // The fifth fault comes about nine seconds after the start, well within the minute.
    say(0, "bad");
    EXPECT_NE(s.t.take_log().find("the chat handler disabled"), std::string::npos);
}

TEST_F(Sandbox, FaultsOlderThanAMinuteAreForgiven) {
    ASSERT_TRUE(s.run("flaky", "tessark.on('chat', function(e) if e.text == 'bad' then error('no') end end)"))
        << s.error;
    // One round takes 22 s, so no minute holds more than three of the eight faults, and the good
    // lines keep them from following one another.
    for (int i = 0; i < 8; ++i) {
        say(0, "bad");
        say(0, "good");
        s.t.clock->advance_ns(20 * SECOND);
    }
    EXPECT_EQ(s.t.take_log().find("disabled"), std::string::npos);
}

TEST_F(Sandbox, AnErrorInEveryEventIsLoggedWithItsLineAndEventAndChangesNothing) {
    std::string code;
    // Each event gets one line of the script, so its line number is its index plus 1, which the
    // check at the end relies on. A name added to EVENT_NAMES needs an emit call below, or that
    // check fails.
    for (const char* name : EVENT_NAMES)
        code += std::string("tessark.on('") + name + "', function(e) error('in " + name + "') end)\n";
    ASSERT_TRUE(s.run("all", code)) << s.error;
    Server& server = s.t.server;
    Player& ann = s.t.player(0);
    Player& bob = s.t.player(1);
    s.t.take_log();

    std::string reason, text = "hi";
    uint32_t team = 1;
    int32_t damage = 30;
    // True means allowed: a handler that fails must not be taken for one that refuses.
    EXPECT_TRUE(emit_connect(server, 5, {127, 0, 0, 1}, reason));
    EXPECT_TRUE(emit_join(server, ann, team, reason));
    // Team, text and damage are values a handler may change, so they are compared after the call
    // to show that the fault left them alone.
    EXPECT_EQ(team, 1u);
    emit_spawn(server, ann);
    EXPECT_TRUE(emit_chat(server, ann, 0, text));
    EXPECT_EQ(text, "hi");
    EXPECT_TRUE(emit_hit(server, ann, bob, 0, damage));
    EXPECT_EQ(damage, 30);
    EXPECT_TRUE(emit_blast(server, ann, bob, {}, damage));
    emit_kill(server, ann, bob, 0);
    EXPECT_TRUE(emit_build(server, ann, {1, 2, 3}, 0));
    EXPECT_TRUE(emit_destroy(server, ann, {1, 2, 3}, 1));
    EXPECT_TRUE(emit_line(server, ann, {1, 2, 3}, {1, 2, 5}, 0, 3));
    emit_grenade_throw(server, ann, {}, {}, 3.0f);
    emit_grenade_explode(server, ann, {});
    emit_intel_pickup(server, ann, 1);
    emit_intel_drop(server, ann, 1, {});
    emit_intel_capture(server, ann, 1, false);
    emit_match_end(server, 0);
    // No map was chosen by the failing handler, so the choice stays open.
    EXPECT_FALSE(server.match.next_map);
    emit_map_start(server);
    emit_tick(server);
    EXPECT_TRUE(emit_team_change(server, ann, 0, reason));
    emit_leave(server, ann);

    const std::string log = s.t.take_log();
    for (size_t line = 0; line < EVENT_NAMES.size(); ++line) {
        const std::string name = EVENT_NAMES[line];
        // Each handler fails once in this test, so none is switched off before its line is logged.
        const std::string expected = "Script all: scripts/all.lua:" + std::to_string(line + 1) + ": in " + name +
                                     " (event, the " + name + " handler)";
        EXPECT_NE(log.find(expected), std::string::npos) << expected << "\n" << log;
    }
}

}  // namespace
