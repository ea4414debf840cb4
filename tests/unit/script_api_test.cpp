// What a script may do through the tessark table, each call checked against
// the packets, the records and the files it must change; its commands in the
// registry; /reload with good and broken files.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "commands/parser.h"
#include "commands/registry.h"
#include "events/emit.h"
#include "game/tick.h"
#include "protocol/packets.h"
#include "script/script.h"
#include "script_fixture.h"
#include "world/block_effects.h"
#include "world/map.h"
#include "world/world.h"

namespace {

// The tests load small Lua scripts into a test server with three players, two in the game and one
// still loading the map, and check what the server did. Most of them go through run_lua, which
// wraps a piece of Lua in a console command, runs it and returns the log, where logged values
// stand tab-separated after "Script api: ". Effects on players are read from the packets captured
// for each id. Packets and log lines pile up, so a test clears them before the step it checks.
// ScriptMatch needs map files on disk instead, because a game tick there resets the world for
// real.
constexpr uint64_t SECOND = 1'000'000'000ull;
// The z axis points down: layer 10 is the surface, z 9 the lowest air cell, and players at z 7 are
// above the ground.
constexpr int FLOOR = 10;

class ScriptApi : public ::testing::Test {
  protected:
    void SetUp() override {
        // The built-in commands must be registered before a script loads. The tests of /kick,
        // /help and /reload depend on it.
        build_command_registry(t().server);
        t().make_flat_map(32, 32, 16, FLOOR);
        Player& ann = t().add_player({.id = 0, .team = 0, .name = "Ann", .position = {8, 8, 7}});
        ann.kills = 4;
        ann.deaths = 2;
        // As plain RGB this is 1056816 in decimal, the number a script reads back from p.color.
        ann.color = rgb_to_color(0x102030);
        t().add_player({.id = 1, .team = 1, .name = "Bob", .position = {20, 20, 7}});
        t().add_player({.id = 2, .state = STATE_MAP_SENDING, .team = TEAM_SPECTATOR, .name = "Cy"});
        for (uint8_t id = 0; id < 3; ++id) t().player(id).ip = {10, 0, 0, uint8_t(id + 1)};
        t().server.bans_path = s.dir.file("Bans.json");
        t().server.config.admin_password = "secret-password";
    }
    TestServer& t() { return s.t; }
    // Runs a chunk of Lua inside a console command of a loaded script.
    std::string run_lua(const std::string& body) {
        // EXPECT is used because gtest's ASSERT macros cannot return from a function with a
        // result. A chunk that fails to load is reported and the run goes on. The newlines keep
        // the body on lines of its own, so a Lua comment at its end cannot swallow the closing
        // "end".
        EXPECT_TRUE(s.run("api", "tessark.command{name = '/do', run = function(player, args)\n" + body + "\nend}"))
            << s.error;
        // Loading may send packets or log lines too; dropping them here leaves just those of the
        // command.
        t().clear_sent();
        t().take_log();
        run_command_line(t().server, nullptr, "/do", true);
        return t().take_log();
    }
    // Type 2 marks a system message. The text carries a closing NUL on the wire, which is cut off
    // so that it compares equal to a plain string; without a NUL the whole text is kept.
    std::vector<std::string> system_texts(uint8_t id) {
        std::vector<std::string> out;
        for (const auto& m : t().received<pkt::ChatMessage>(id))
            if (m.chat_type == 2) out.push_back(m.text.value.substr(0, m.text.value.find('\0')));
        return out;
    }
    ScriptServer s;
};

TEST_F(ScriptApi, PlayersReadAsHandlesWithoutPasswords) {
    // Permissions are a bit mask with one bit for a role. This bit makes p.staff true and puts
    // "admin" first in p.roles.
    t().player(0).permissions = 1u << ROLE_ADMIN;
    const std::string log = run_lua(R"(
        local list = tessark.players()
        tessark.log(#list, list[1].name, list[2].name, list[3].state)
        local p = tessark.player(0)
        tessark.log(p.id, p.team, p.kills, p.score, p.deaths, p.hp, p.alive, p.x, p.y, p.z, p.staff, p.roles[1])
        tessark.log(p.password, p.color, p.in_game, tessark.player(9), tostring(p), p == tessark.player(0))
        tessark.log(getmetatable(p))
    )");
    EXPECT_NE(log.find("Script api: 3\tAnn\tBob\tloading"), std::string::npos) << log;
    // SetUp sets kills but no score, yet both read 4. Coordinates are Lua floats and print as 8.0,
    // while ids and counts are integers.
    EXPECT_NE(log.find("Script api: 0\t0\t4\t4\t2\t100\ttrue\t8.0\t8.0\t7.0\ttrue\tadmin"), std::string::npos) << log;
    // The password field reads as nil instead of raising an error, and so does the unused id 9.
    // Two handles fetched separately for one player compare equal.
    EXPECT_NE(log.find("Script api: nil\t1056816\ttrue\tnil\tplayer #0 (Ann)\ttrue"), std::string::npos) << log;
    // Lua returns false here when the metatable has a __metatable field set to false, so a script
    // cannot get at the table behind the handles.
    EXPECT_NE(log.find("Script api: false"), std::string::npos) << log;
    EXPECT_EQ(log.find("secret-password"), std::string::npos);
}

TEST_F(ScriptApi, MessagesGoToAPlayerATeamOrEveryone) {
    run_lua(R"(
        tessark.player(0):send('to Ann')
        tessark.send_team(1, 'to the second team')
        tessark.broadcast('to all')
        tessark.reply(tessark.player(1), 'a reply')
    )");
    // Whole lists are compared, so a line sent to the wrong player or in the wrong order fails the
    // test as well.
    EXPECT_EQ(system_texts(0), (std::vector<std::string>{"to Ann", "to all"}));
    EXPECT_EQ(system_texts(1), (std::vector<std::string>{"to the second team", "to all", "a reply"}));
    EXPECT_TRUE(system_texts(2).empty());  // still loading the map
}

TEST_F(ScriptApi, PlayersMayBeMovedKilledAndTeleported) {
    // The second value of each pair is a refusal: Cy is still loading the map, Bob is dead after
    // the first kill, and x 99 lies outside the 32 wide map.
    const std::string log = run_lua(R"(
        tessark.log(tessark.player(0):set_team(1), tessark.player(2):set_team(1))
        tessark.log(tessark.player(1):kill(), tessark.player(1):kill())
        tessark.log(tessark.player(0):teleport(3.5, 4.5, 5.5), tessark.player(0):teleport(99, 0, 0))
    )");
    EXPECT_NE(log.find("Script api: true\tfalse"), std::string::npos) << log;
    EXPECT_NE(log.find("Script api: true\tfalse"), std::string::npos);
    EXPECT_EQ(t().player(0).team, 1u);
    // A change of team goes through a death, so Ann waits for her respawn on the new side.
    EXPECT_EQ(t().player(0).state, STATE_WAITING_RESPAWN);
    const auto kills = t().received<pkt::KillAction>(1);
    // Ann's team change and Bob's first kill make two; the refused second kill must not send a
    // third.
    ASSERT_EQ(kills.size(), 2u);
    EXPECT_EQ(kills[0].kill_type, 5);  // the team change
    EXPECT_EQ(kills[1].victim_id, 1);
    EXPECT_FALSE(t().player(1).alive);
    const auto moved = t().received<pkt::PositionData>(0);
    // A single packet shows that the refused teleport told the client nothing.
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].position, (Vector3f{3.5f, 4.5f, 5.5f}));
}

TEST_F(ScriptApi, KickAndBanGoThroughTheCommandsOfTheSameName) {
    const std::string log = run_lua(R"(
        tessark.player(1):kick('Vote passed')
        tessark.player(0):ban(60, 'griefing')
    )");
    ASSERT_EQ(t().capture->disconnects.size(), 2u);
    EXPECT_EQ(t().capture->disconnects[0].peer, t().peer(1));
    EXPECT_EQ(t().capture->disconnects[0].reason, uint32_t(REASON_KICKED));
    EXPECT_EQ(t().capture->disconnects[1].reason, uint32_t(REASON_BANNED));
    // The reason given by the script is the first system line Bob gets.
    EXPECT_EQ(system_texts(1).front(), "Vote passed");
    EXPECT_NE(log.find("Player Bob (#1) has been kicked"), std::string::npos) << log;
    // The file is read straight after the call, so the ban has to be on disk by then.
    const std::string bans = read_text(t().server.bans_path);
    EXPECT_NE(bans.find("\"Reason\": \"griefing\""), std::string::npos) << bans;
    EXPECT_NE(bans.find("\"IP\": \"10.0.0.1\""), std::string::npos) << bans;
}

TEST_F(ScriptApi, BlocksAreReadSetAndClearedInEveryWorld) {
    // Cell (1, 1, 9) is air and reads nil, (1, 1, 10) is floor and reads its colour, x 99 is off
    // the map. On the last line the clear at z 5 finds only air and the set at z 99 is out of
    // range, so both return false.
    const std::string log = run_lua(R"(
        tessark.log(tessark.block(1, 1, 9), tessark.block(1, 1, 10), tessark.block(99, 1, 1))
        tessark.log(tessark.set_block(1, 1, 9, 0xABCDEF), tessark.block(1, 1, 9))
        tessark.log(tessark.clear_block(2, 2, 10), tessark.clear_block(2, 2, 5), tessark.set_block(1, 1, 99, 0))
    )");
    EXPECT_NE(log.find("Script api: nil\t"), std::string::npos) << log;
    // 11259375 is 0xABCDEF in decimal.
    EXPECT_NE(log.find("Script api: true\t11259375"), std::string::npos) << log;
    EXPECT_NE(log.find("Script api: true\tfalse\tfalse"), std::string::npos) << log;
    const Map& map = t().server.match.map;
    EXPECT_EQ(map_get_color(map, 1, 1, 9), 0xABCDEFu);
    EXPECT_FALSE(map_is_solid(map, 2, 2, 10));
    // The onlooker draws the block in the lent colour, then gets the actor's back.
    std::vector<uint8_t> ids;
    for (const SentPacket& sp : t().sent_to(1))
        if (sp.id() == pkt::ID_SET_COLOR || sp.id() == pkt::ID_BLOCK_ACTION) ids.push_back(sp.id());
    // The first three packets belong to the set block and the last to the cleared one, which needs
    // no colour. The two refused calls add nothing.
    EXPECT_EQ(ids,
              (std::vector<uint8_t>{pkt::ID_SET_COLOR, pkt::ID_BLOCK_ACTION, pkt::ID_SET_COLOR, pkt::ID_BLOCK_ACTION}));
    const auto colors = t().received<pkt::SetColor>(1);
    EXPECT_EQ(colors[0].color, rgb_to_color(0xABCDEF));
    // This is Ann's colour from SetUp, as the block was sent in her name. If it were not given
    // back, Bob's client would go on drawing her blocks in 0xABCDEF.
    EXPECT_EQ(colors[1].color, rgb_to_color(0x102030));
    // The loading player gets both later, the block in its own colour.
    const auto& queued = t().player(2).pending_blocks;
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0].color, 0xABCDEFu);
    EXPECT_EQ(queued[1].kind, ACTION_DESTROY);
}

TEST_F(ScriptApi, ScoresMapsAndTheEndOfTheMatch) {
    t().server.config.map_list = {"first", "second"};
    t().server.config.team2_name = "Red";
    const std::string log = run_lua(R"(
        tessark.set_score(1, 7)
        tessark.set_score_limit(8)
        local t = tessark.team(1)
        tessark.log(t.name, t.score, t.players, tessark.score_limit(), #tessark.maps(), tessark.maps()[2])
        tessark.log(tessark.set_next_map('second'), tessark.set_next_map('third'))
        tessark.end_match(1)
        tessark.log(pcall(function() tessark.set_score(2, 1) end))
    )");
    // Bob is the one player counted on team 1; Cy is a spectator.
    EXPECT_NE(log.find("Script api: Red\t7\t1\t8\t2\tsecond"), std::string::npos) << log;
    EXPECT_NE(log.find("Script api: true\tfalse"), std::string::npos) << log;
    // A wrong team raises a Lua error instead of returning false. The pcall catches it, so the
    // script can log the message.
    EXPECT_NE(log.find("bad argument #1 to 'set_score' (a team is 0 or 1)"), std::string::npos) << log;
    EXPECT_EQ(t().server.match.team_score[1], 7);
    EXPECT_EQ(t().server.match.score_limit, 8);
    // The server counts maps from 0, so "second" is 1 here and 2 in the Lua table.
    EXPECT_EQ(t().server.match.next_map, 1u);
    // The end is just noted at this point; it is carried out by a game tick, which this test does
    // not run.
    EXPECT_EQ(t().server.match.end_requested, 1);
}

TEST_F(ScriptApi, SettingsReachTheScriptAsATable) {
    // JSON arrays become Lua tables counted from 1, so maps[2] is "b". The script's own name is
    // readable as tessark.script.
    ASSERT_TRUE(s.run("set", "tessark.log(settings.percent, settings.maps[2], settings.deep.on, tessark.script)",
                      R"({"percent": 50, "maps": ["a", "b"], "deep": {"on": true}})"))
        << s.error;
    EXPECT_NE(t().take_log().find("Script set: 50\tb\ttrue\tset"), std::string::npos);
}

TEST_F(ScriptApi, CommandsJoinTheRegistryWithTheirRoles) {
    // By default the arguments are split at spaces, so args[1] of /votekick is "#0". With split =
    // false the rest of the line stays whole and /map gets "two words" in args[1].
    ASSERT_TRUE(s.run("cmds", R"(
        tessark.command{name = '/votekick', roles = {'everyone'}, help = 'Starts a vote to kick a player',
            run = function(player, args) tessark.reply(player, 'vote on ' .. args[1] .. ' by ' .. player.name) end}
        tessark.command{name = '/map', roles = {'admin', 'mod'}, help = 'Sets the next map', split = false,
            run = function(player, args) tessark.reply(player, 'next: ' .. args[1]) end}
    )")) << s.error;
    run_command_line(t().server, &t().player(1), "/votekick #0 because", false);
    run_command_line(t().server, &t().player(1), "/map two words", false);
    t().player(1).permissions = 1u << ROLE_MODERATOR;
    // The capitals are on purpose: command names are matched without regard to case.
    run_command_line(t().server, &t().player(1), "/MAP two words", false);
    EXPECT_EQ(system_texts(1),
              (std::vector<std::string>{"vote on #0 by Bob", "You do not have permissions to use this command",
                                        "next: two words"}));
    t().clear_sent();
    run_command_line(t().server, &t().player(0), "/help", false);
    const auto help = system_texts(0);
    EXPECT_NE(std::find(help.begin(), help.end(), "[Command: /votekick, Description: Starts a vote to kick a player]"),
              help.end());
    // Ann has no role, so /help leaves out a command she could not run.
    EXPECT_EQ(std::find(help.begin(), help.end(), "[Command: /map, Description: Sets the next map]"), help.end());
}

TEST_F(ScriptApi, ACommandMayNotTakeABuiltInName) {
    EXPECT_FALSE(s.run("clash", "tessark.command{name = '/kick', run = function() end}"));
    // The clash makes the whole load fail, and the error names both the script and the command.
    EXPECT_EQ(s.error, "script clash: command /kick exists already");
    EXPECT_FALSE(s.run("bad", "tessark.command{name = 'nokick', run = function() end}"));
    EXPECT_NE(s.error.find("a command name is a \"/\""), std::string::npos) << s.error;
}

TEST_F(ScriptApi, ReloadSwapsInAGoodSetAndKeepsTheOldOneOnAnyError) {
    s.write("one",
            "tessark.command{name = '/ver', run = function(p) tessark.reply(p, 'one v1') end}\n"
            "tessark.command{name = '/old', run = function(p) end}");
    s.write("two", "tessark.on('chat', function(e) end)");
    ASSERT_TRUE(s.use({{"one", "{}"}, {"two", "{}"}})) << s.error;
    t().take_log();

    // Script one is valid and new while two is broken. The set is taken as a whole, so /ver must
    // still answer "one v1" after the failed reload.
    s.write("one", "tessark.command{name = '/ver', run = function(p) tessark.reply(p, 'one v2') end}");
    s.write("two", "tessark.on('chat', function(e) end");  // broken
    run_command_line(t().server, nullptr, "/reload", true);
    run_command_line(t().server, nullptr, "/ver", true);
    std::string log = t().take_log();
    EXPECT_NE(log.find("Reload failed, the old scripts keep running: script two: scripts/two.lua:1: ')' expected"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("one v1"), std::string::npos) << log;

    s.write("two", "tessark.on('chat', function(e) end)");
    run_command_line(t().server, nullptr, "/reload", true);
    run_command_line(t().server, nullptr, "/ver", true);
    log = t().take_log();
    EXPECT_NE(log.find("Reloaded 2 scripts"), std::string::npos) << log;
    EXPECT_NE(log.find("one v2"), std::string::npos) << log;
    // The old state's commands went with it.
    EXPECT_EQ(t().server.commands.count("/old"), 0u);
    EXPECT_EQ(t().server.commands.count("/ver"), 1u);
    // The list holds pointers to commands, so an entry left from the old scripts would be a second
    // /ver beside the new one.
    EXPECT_EQ(std::count_if(t().server.command_list.begin(), t().server.command_list.end(),
                            [](const Command* c) { return std::string(c->name) == "/ver"; }),
              1);
}

TEST_F(ScriptApi, ReloadIsForAdminsAndTheConsole) {
    ASSERT_TRUE(s.run("one", "")) << s.error;
    run_command_line(t().server, &t().player(0), "/reload", false);
    EXPECT_EQ(system_texts(0), (std::vector<std::string>{"You do not have permissions to use this command"}));
    t().clear_sent();
    t().player(0).permissions = 1u << ROLE_ADMIN;
    run_command_line(t().server, &t().player(0), "/reload", false);
    EXPECT_EQ(system_texts(0), (std::vector<std::string>{"Reloaded 1 scripts"}));
}

TEST_F(ScriptApi, AMissingScriptFileFailsTheReload) {
    ASSERT_TRUE(s.run("one", "")) << s.error;
    EXPECT_FALSE(s.use({{"one", "{}"}, {"nowhere", "{}"}}));
    EXPECT_NE(s.error.find("script nowhere: cannot read"), std::string::npos) << s.error;
    // The failed call leaves the earlier set of one script running.
    EXPECT_EQ(s.host->scripts().size(), 1u);
    // Dots and slashes are not allowed in a name, so a script name cannot lead out of the script
    // directory.
    EXPECT_FALSE(s.use({{"../escape", "{}"}}));
    EXPECT_NE(s.error.find("a name is 1 to 32 of a-z"), std::string::npos) << s.error;
}

// The end of a match a script asks for, the next map it names, and the new
// map's start, through the game tick and a real world reset.
class ScriptMatch : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : {"alpha", "beta"}) {
            std::string vxl;
            // The length 8 is needed because the literal starts with a NUL; without it the string
            // would be empty. One record is written for each of the 32 * 32 columns named in
            // map_size.
            for (int i = 0; i < 32 * 32; ++i) vxl += std::string("\0\x0a\x0a\0\x10\x80\x20\xff", 8);
            write_text(s.dir.file(std::string(name) + ".vxl"), vxl);
            write_text(s.dir.file(std::string(name) + ".json"), R"({"map_size": [32, 32, 16]})");
            // The list entry is the path without an extension; the .vxl and .json files share it.
            t().server.config.map_list.push_back(s.dir.file(name));
        }
        // This starts the first map of the list, so the tick in the test has a running world to
        // replace.
        ASSERT_EQ(world_reset(t().server, 64, false), WorldResetOutcome::Ready);
        t().add_player({.id = 0, .team = 0, .name = "Ann"});
    }
    TestServer& t() { return s.t; }
    ScriptServer s;
};

TEST_F(ScriptMatch, AScriptEndsTheMatchAndChoosesTheNextMap) {
    // The three handlers form a chain: the chat line asks for the end, the next tick fires
    // match_end, whose handler names the second map, and the reset then fires map_start.
    ASSERT_TRUE(s.run("rotate", R"(
        tessark.on('chat', function(e) tessark.end_match(0) end)
        tessark.on('match_end', function(e) tessark.log('winner', e.winner) e.next_map = tessark.maps()[2] end)
        tessark.on('map_start', function(e) tessark.log('map', e.map == tessark.map().name, e.mode) end)
    )")) << s.error;
    std::string text = "end it";
    emit_chat(t().server, t().player(0), 0, text);
    t().take_log();
    EXPECT_EQ(game_tick(t().server), WorldResetOutcome::Ready);
    const std::string log = t().take_log();
    EXPECT_NE(log.find("Script rotate: winner\t0"), std::string::npos) << log;
    // The true shows that the new map is already in place when map_start runs.
    EXPECT_NE(log.find("Script rotate: map\ttrue\tctf"), std::string::npos) << log;
    EXPECT_EQ(t().server.match.current_map, 1u);
    EXPECT_EQ(t().player(0).state, STATE_CONNECTED);
    // The request must be used up, or it would carry over into the new match.
    EXPECT_FALSE(t().server.match.end_requested);
}

}  // namespace
