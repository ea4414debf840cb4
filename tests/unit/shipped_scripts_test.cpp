// The logic of the scripts in dist/scripts, run against the server's own
// handlers with a settable clock: the kick vote's majority and cooldown, the
// map vote's choices and its word at the end of a match, the spawn
// protection's blasts, the deathmatch's scoring and intels.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "commands/parser.h"
#include "commands/registry.h"
#include "events/emit.h"
#include "protocol/packets.h"
#include "script_fixture.h"

namespace {

// The settable clock is moved in nanoseconds, so waits written in seconds are multiplied by this.
constexpr uint64_t SECOND = 1'000'000'000ull;

// Reads a script from the source tree named by TESSARK_SOURCE_DIR, so the tests run the very text
// kept in dist/scripts. A file that cannot be opened gives an empty string here, without a test
// failure of its own.
std::string shipped(const std::string& name) {
    std::ifstream in(std::string(TESSARK_SOURCE_DIR) + "/dist/scripts/" + name + ".lua", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// GoogleTest builds a new fixture for each test, so no clock, score or loaded script carries over.
// A test first sets the config and match values it needs, then loads one script, adds players and
// drives it through commands, events and the clock.
class Shipped : public ::testing::Test {
  protected:
    void SetUp() override {
        build_command_registry(t().server);
        t().make_flat_map(32, 32, 16, 10);
        t().server.bans_path = s.dir.file("Bans.json");
        // The deathmatch test expects these names in the script's messages, as in "Blue 1, Red 0".
        t().server.config.team1_name = "Blue";
        t().server.config.team2_name = "Red";
    }
    TestServer& t() { return s.t; }
    // The settings are JSON text. The ASSERT leaves only this helper, so a script that does not
    // load marks the test as failed while its remaining lines still run.
    void load(const std::string& name, const std::string& settings = "{}") {
        ASSERT_TRUE(s.run(name, shipped(name), settings)) << s.error;
    }
    void add(uint8_t id, uint32_t team, const std::string& name) {
        t().add_player({.id = id, .team = team, .name = name, .position = {8, 8, 7}});
        // Each player gets an address of their own, derived from the id: id 3 has 10.0.0.4.
        t().player(id).ip = {10, 0, 0, uint8_t(id + 1)};
    }
    // The last argument is false for a line typed by a player. A console line passes a null player
    // and true instead, as the kick vote test does for its cancel.
    void say(uint8_t id, const std::string& line) { run_command_line(t().server, &t().player(id), line, false); }
    // Moves the clock on and runs a game step, where timers fall due.
    void wait(uint64_t seconds) {
        // The whole wait is one jump followed by a single step. A timer due at second 60 therefore
        // fires at second 61 when wait(2) follows wait(59).
        t().clock->advance_ns(seconds * SECOND);
        emit_tick(t().server);
    }
    std::vector<std::string> texts(uint8_t id) {
        std::vector<std::string> out;
        // Only messages of chat type 2 are kept, with their text cut at the first NUL. Without a
        // NUL, find gives npos and substr keeps the whole text.
        for (const auto& m : t().received<pkt::ChatMessage>(id))
            if (m.chat_type == 2) out.push_back(m.text.value.substr(0, m.text.value.find('\0')));
        return out;
    }
    // Searches everything received since the last clear_sent(). A test must clear before it checks
    // that a line seen earlier is not sent again.
    bool heard(uint8_t id, const std::string& part) {
        for (const std::string& text : texts(id))
            if (text.find(part) != std::string::npos) return true;
        return false;
    }
    ScriptServer s;
};

// How many yes votes (the starter's included) pass a kick, by the players
// who may vote (the target and the spectators never count) and the share.
TEST_F(Shipped, AKickPassesWithMoreThanTheShareOfThePlayersOnTeams) {
    struct Case {
        int voters, percent, yes_needed;
    };
    // The need is the whole part of voters * percent / 100, plus one. Four voters at 75 percent
    // make 3, so 4 are needed; six at 66 make 3.96, so 4 again; a share of 0 still needs the
    // starter's own yes.
    const Case cases[] = {{1, 50, 1}, {2, 50, 2}, {3, 50, 2}, {4, 50, 3}, {4, 75, 4}, {5, 0, 1}, {6, 66, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE("voters " + std::to_string(c.voters) + ", percent " + std::to_string(c.percent));
        // Each case has its own server, not the fixture's, so a running vote, a cooldown or a ban
        // from one row cannot affect the next.
        ScriptServer fresh;
        build_command_registry(fresh.t.server);
        fresh.t.server.bans_path = fresh.dir.file("Bans.json");
        ASSERT_TRUE(fresh.run("votekick", shipped("votekick"), "{\"percent\": " + std::to_string(c.percent) + "}"))
            << fresh.error;
        // Ids 0 to voters - 1 may vote and the next id is the target, which is why the loop below
        // includes it.
        const uint8_t target = uint8_t(c.voters);
        for (uint8_t id = 0; id <= target; ++id) {
            fresh.t.add_player({.id = id, .team = uint32_t(id % 2), .name = "P" + std::to_string(id)});
            fresh.t.player(id).ip = {10, 0, 0, uint8_t(id + 1)};
        }
        // The spectator is the observer whose messages are counted below, and also shows that a
        // spectator does not raise the number of votes needed.
        fresh.t.add_player({.id = 30, .team = TEAM_SPECTATOR, .name = "Watcher"});
        run_command_line(fresh.t.server, &fresh.t.player(0), "/votekick #" + std::to_string(target) + " aimbot", false);
        // Everyone votes yes in turn; a vote after the pass finds none running.
        for (uint8_t id = 1; id < target; ++id) run_command_line(fresh.t.server, &fresh.t.player(id), "/y", false);
        EXPECT_NE(fresh.t.take_log().find("IP 10.0.0." + std::to_string(target + 1) + " has been"), std::string::npos);
        // The pass came with the yes that was needed, not before.
        int passed_at = 0;
        // Starts at 1 for the starter's own yes, which the count of " voted yes" lines leaves out.
        // With three voters at 50 percent, one such line brings it to 2 before "Vote passed" is
        // met. If no pass is seen, passed_at stays 0, which matches no row.
        int seen = 1;
        for (const auto& m : fresh.t.received<pkt::ChatMessage>(30)) {
            if (m.text.value.find(" voted yes") != std::string::npos) ++seen;
            if (m.text.value.find("Vote passed") != std::string::npos && !passed_at) passed_at = seen;
        }
        EXPECT_EQ(passed_at, c.yes_needed);
    }
}

TEST_F(Shipped, AKickVoteFailsOnTimeAndItsStarterWaitsOutTheCooldown) {
    load("votekick", R"({"seconds": 60, "cooldown": 120})");
    add(0, 0, "Ann");
    add(1, 1, "Bob");
    add(2, 0, "Cat");
    add(3, 1, "Dan");
    say(0, "/votekick dan spawn camping");
    EXPECT_TRUE(heard(1, "Ann started a vote to kick Dan: spawn camping. Say /y or /n within 60 s"));
    say(3, "/y");
    EXPECT_TRUE(heard(3, "You cannot vote on your own kick"));
    wait(59);
    EXPECT_FALSE(heard(1, "Vote failed"));
    wait(2);
    EXPECT_TRUE(heard(1, "Vote failed: time is up for the kick of Dan (1 yes, 0 no)"));

    t().clear_sent();
    say(0, "/votekick dan again");
    // The cooldown runs from the start of the vote, not from its failure: 59 + 2 seconds have
    // passed, and 120 - 61 leaves 59.
    EXPECT_TRUE(heard(0, "You can start another vote in 59 s"));
    say(1, "/votekick dan camping");  // another starter has no cooldown
    EXPECT_TRUE(heard(0, "Bob started a vote"));
    run_command_line(t().server, nullptr, "/cancelvote", true);
    EXPECT_TRUE(heard(0, "The vote to kick Dan was cancelled by the console"));
    say(2, "/cancelvote");  // not staff
    EXPECT_FALSE(heard(0, "cancelled by Cat"));
    // Brings the clock to 121 seconds after Ann's first vote, just past her cooldown of 120.
    wait(60);
    t().clear_sent();
    say(0, "/votekick dan third time");
    EXPECT_TRUE(heard(1, "Ann started a vote"));
    EXPECT_EQ(t().player(3).state, STATE_READY);
}

TEST_F(Shipped, AMapVoteStillRunningAtTheEndOfTheMatchNamesTheNextMap) {
    t().server.config.map_list = {"one", "two", "three", "four", "five"};
    // The choices follow the current map in list order and wrap round: after "four" come "five",
    // "one" and "two".
    t().server.match.map_name = "four";
    load("votemap", R"({"choices": 3, "seconds": 30})");
    add(0, 0, "Ann");
    add(1, 1, "Bob");
    add(2, 1, "Cat");
    say(0, "/votemap");
    EXPECT_TRUE(heard(1, "Vote for the next map with /vote N within 30 s: 1) five  2) one  3) two"));
    say(0, "/vote 2");
    say(1, "/vote 3");
    say(2, "/vote 3");
    say(0, "/vote 4");
    EXPECT_TRUE(heard(0, "Usage: /vote N, N from 1 to 3"));
    // The clock has not moved, so the 30 seconds are still running and it is the match end that
    // closes the vote.
    emit_match_end(t().server, 0);
    EXPECT_TRUE(heard(0, "Map vote over: the next map is two (2 votes)"));
    ASSERT_TRUE(t().server.match.next_map);
    // The next map is an index into map_list, where "two" is 1. It is not the number 3 that the
    // players voted with.
    EXPECT_EQ(*t().server.match.next_map, 1u);
}

TEST_F(Shipped, AMapVoteIsOfferedOncePerMapWhenATeamIsOnePointFromTheLimit) {
    t().server.config.map_list = {"one", "two"};
    t().server.match.map_name = "one";
    t().server.match.score_limit = 5;
    load("votemap", R"({"seconds": 30})");
    add(0, 0, "Ann");
    wait(2);
    EXPECT_FALSE(heard(0, "Vote for the next map"));
    // One point short of the limit of 5, which sets off the offer at a later step. The current map
    // is left out, so a list of two maps gives a single choice.
    t().server.match.team_score[1] = 4;
    wait(2);
    EXPECT_TRUE(heard(0, "Vote for the next map with /vote N within 30 s: 1) two"));
    wait(31);
    EXPECT_TRUE(heard(0, "Map vote over: no votes, the next map stays as it was"));
    // The score still stands at 4 after this, so silence in the next step shows that the offer is
    // not repeated on the same map.
    t().clear_sent();
    wait(2);
    EXPECT_FALSE(heard(0, "Vote for the next map"));
}

TEST_F(Shipped, SpawnProtectionSparesBlastsUntilItRunsOutOrThePlayerThrows) {
    load("spawnprotect", R"({"seconds": 3})");
    add(0, 0, "Ann");
    add(1, 1, "Bob");
    Server& server = t().server;
    emit_spawn(server, t().player(1));
    int32_t damage = 40;
    // False means that the script refused the blast.
    EXPECT_FALSE(emit_blast(server, t().player(0), t().player(1), {}, damage));
    EXPECT_TRUE(emit_blast(server, t().player(1), t().player(1), {}, damage));  // one's own grenade still hurts
    // No game step runs after this advance, so protection has to end by the clock as read at the
    // blast, not by a timer. At exactly 3 seconds it is already over.
    t().clock->advance_ns(3 * SECOND);
    EXPECT_TRUE(emit_blast(server, t().player(0), t().player(1), {}, damage));

    emit_spawn(server, t().player(1));
    EXPECT_FALSE(emit_hit(server, t().player(0), t().player(1), 0, damage));
    // No time has passed since the second spawn, so only the throw can have ended the protection.
    emit_grenade_throw(server, t().player(1), {}, {}, 3.0f);
    EXPECT_TRUE(heard(1, "Spawn protection is over"));
    EXPECT_TRUE(emit_blast(server, t().player(0), t().player(1), {}, damage));
}

TEST_F(Shipped, DeathmatchScoresKillsOfTheOtherTeamOnlyAndKeepsTheIntelsOut) {
    load("tdm", R"({"score_limit": 3})");
    add(0, 0, "Ann");
    add(1, 1, "Bob");
    add(2, 0, "Cat");
    Server& server = t().server;
    emit_kill(server, t().player(0), t().player(1), 0);
    emit_kill(server, t().player(0), t().player(2), 0);  // a team kill
    emit_kill(server, t().player(1), t().player(1), 4);  // a fall
    EXPECT_EQ(server.match.team_score[0], 1);
    EXPECT_EQ(server.match.team_score[1], 0);
    EXPECT_TRUE(heard(0, "Blue 1, Red 0 (first to 3)"));
    EXPECT_FALSE(emit_intel_pickup(server, t().player(0), 1));
    // Cat's kill is the second point for Blue, one short of the limit, so no end may be requested
    // yet.
    emit_kill(server, t().player(2), t().player(1), 1);
    EXPECT_FALSE(server.match.end_requested);
    emit_kill(server, t().player(0), t().player(1), 0);
    EXPECT_TRUE(heard(1, "Blue wins the deathmatch, 3 to 0"));
    // Checks that a request is present, not its value: the winning team is 0, which would read as
    // false by itself.
    ASSERT_TRUE(server.match.end_requested);
    EXPECT_EQ(*server.match.end_requested, 0);
}

}  // namespace
