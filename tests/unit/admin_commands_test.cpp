/*
 * Runs the staff command handlers directly against an in-process test server and checks what
 * players are sent, what is logged, who is disconnected and how player and match state change. The
 * fixture seats four players in different roles; its run() builds a call and hands it to the
 * handler, and the results come back as decoded chat packets for players and as INFO log lines for
 * the console. Packets pile up until clear_sent() and log lines until take_log(), so a test that
 * skips either sees output of earlier commands too. A second fixture adds map files on disk.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/admin.h"
#include "core/command.h"
#include "fixture.h"
#include "log_lines.h"
#include "protocol/packets.h"
#include "run/join_sequence.h"
#include "world/world.h"

namespace {

constexpr const char* NO_ID = "You did not enter ID or entered incorrect argument";
constexpr const char* KICK_USAGE = "Usage: /kick #ID (the player's number, as in /kick #3)";
constexpr const char* NO_PLAYER = "ID not in range or player doesnt exist";
constexpr const char* BAD_ARGUMENTS = "Incorrect amount of arguments or wrong argument type";
// A system text with this player_id went to the whole game; with another id it counts as a direct
// reply.
constexpr uint8_t BROADCAST_SENDER = 33;

// Staff caller 0, target 1 ("Bob"), a player still loading the map (2), a
// spectator (3); all but 2 in the game.
class Admin : public ::testing::Test {
  protected:
    // Must be declared before s, which is a reference into it and is bound in declaration order.
    TestServer t;
    Server& s = t.server;
    // Both point at the records add_player returned and are still used after later add_player
    // calls, so the tests depend on player records keeping their address.
    Player* staff = nullptr;
    Player* bob = nullptr;

    void SetUp() override {
        // Gives the teleport and intel tests their bounds: x = 64 is the first position off this
        // map, and dropped intel comes to rest at z = 60.
        t.make_flat_map(64, 64, 64, 60);
        staff = &t.add_player({.id = 0, .state = STATE_READY, .team = 0, .name = "Staff"});
        // Permissions are a bit mask and the role constant is the bit's index, hence the shift.
        staff->permissions = 1u << ROLE_GUARD;
        bob = &t.add_player({.id = 1, .state = STATE_READY, .team = 1, .name = "Bob"});
        t.add_player({.id = 2, .state = STATE_MAP_SENDING, .team = TEAM_SPECTATOR, .name = "Joiner"});
        t.add_player({.id = 3, .state = STATE_READY, .team = TEAM_SPECTATOR, .name = "Watcher"});
        t.take_log();
    }

    // Runs a handler as the parser would: argv[0] the command word, then the arguments.
    void run(CommandHandler handler, Player* caller, const std::vector<std::string>& args) {
        // The handler is called without any dispatcher in between, so a permission refusal seen by
        // a test comes from the handler itself.
        CommandCall call;
        call.player = caller;
        call.from_console = caller == nullptr;
        call.argv[0] = "/cmd";
        // The pre-increment keeps argv[0] for the command word; the final increment then counts
        // that word. With {"#1", "#3"} the arguments land in argv[1] and argv[2] and argc ends at
        // 3; with no arguments argc is 1.
        for (const std::string& a : args) call.argv[size_t(++call.argc)] = a;
        call.argc++;
        handler(s, call);
    }
    // A null caller is what marks a console call, and its answer then goes to the log instead of a
    // packet: read it with info_lines(), not replies().
    void console(CommandHandler handler, const std::vector<std::string>& args) { run(handler, nullptr, args); }

    // System texts to one player: sent to it alone, or broadcast.
    std::vector<std::string> texts(uint8_t id, bool broadcast) const {
        std::vector<std::string> out;
        for (auto& p : t.sent_to(id, pkt::ID_CHAT_MESSAGE)) {
            auto m = decode_packet<pkt::ChatMessage>(p.bytes);
            // Type 2 marks the system texts. Comparing the two booleans lets one loop serve both
            // uses: with broadcast true only sender 33 passes, with false every other sender.
            if (m.chat_type == 2 && (m.player_id == BROADCAST_SENDER) == broadcast) out.push_back(m.text.value);
        }
        return out;
    }
    std::vector<std::string> replies(uint8_t id) const { return texts(id, false); }
    std::vector<std::string> broadcasts(uint8_t id) const { return texts(id, true); }

    // The INFO lines written since the last look, without colour and line end.
    std::vector<std::string> info_lines() {
        // Reading empties the log, so each call returns only what was written after the one
        // before; a test must store the result if it needs it twice.
        std::vector<std::string> out;
        const std::string start = "\e[0;36mINFO: ", end = "\e[0;37m\n";
        for (const std::string& line : split_lines(t.take_log())) {
            // The marker is searched for anywhere in the line, which drops a timestamp in front of
            // it; lines of other levels have no such marker and are skipped.
            size_t at = line.find(start);
            if (at == std::string::npos) continue;
            std::string text = line.substr(at + start.size());
            // The size test must come first, since the unsigned subtraction would wrap for a text
            // shorter than the ending. The ending includes the newline, so it matches only while
            // split_lines leaves that on the line.
            if (text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0)
                text.resize(text.size() - end.size());
            out.push_back(text);
        }
        return out;
    }
};

using Texts = std::vector<std::string>;

}  // namespace

TEST_F(Admin, KickMuteAdminmuteRefusals) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> reply;  // none: silence
    };
    // The line between the two refusals is whether the id can be read as a byte: #200 and #31 are
    // readable but belong to nobody, while #256 and #-1 count as no id at all. Two references are
    // refused as well, even if both are good.
    const Case cases[] = {
        {{}, NO_ID},           {{"5"}, NO_ID},         {{"#"}, NO_ID},      {{"#-1"}, NO_ID},
        {{"#256"}, NO_ID},     {{"#1", "#3"}, NO_ID},  {{"#9"}, NO_PLAYER}, {{"#31"}, NO_PLAYER},
        {{"#200"}, NO_PLAYER}, {{"#2"}, std::nullopt},  // still loading the map: not in the game
    };
    // A missing or malformed reference: /kick shows its usage, the others say so.
    const std::pair<CommandHandler, const char*> handlers[] = {
        {cmd_kick, KICK_USAGE}, {cmd_mute, NO_ID}, {cmd_adminmute, NO_ID}};
    for (auto [h, no_id] : handlers) {
        for (const Case& c : cases) {
            t.clear_sent();
            run(h, staff, c.args);
            // Compares text, not pointers, since c.reply holds a string. An empty reply never
            // equals NO_ID, so the silent case stays silent for all three handlers.
            const std::optional<std::string> reply = c.reply == NO_ID ? no_id : c.reply;
            EXPECT_EQ(replies(0), reply ? Texts{*reply} : Texts{}) << no_id << testing::PrintToString(c.args);
            for (uint8_t id : {0, 1, 2, 3}) EXPECT_TRUE(broadcasts(id).empty());
        }
    }
    console(cmd_kick, {"3"});
    EXPECT_EQ(info_lines(), Texts{KICK_USAGE});
    EXPECT_TRUE(t.capture->disconnects.empty());
    Player& joiner = t.player(2);
    EXPECT_EQ(joiner.muted, 0);
    EXPECT_EQ(joiner.admin_muted, 0);
}

// A kick is a graceful disconnect with its own reason, announced to those in the game; the
// trailing x shows that reading the id stops after the digits.
TEST_F(Admin, KickDisconnectsWithReasonTenAndTellsTheGame) {
    run(cmd_kick, staff, {"#1x"});
    ASSERT_EQ(t.capture->disconnects.size(), 1u);
    EXPECT_EQ(t.capture->disconnects[0].peer, t.peer(1));
    EXPECT_EQ(t.capture->disconnects[0].reason, uint32_t(REASON_KICKED));
    EXPECT_FALSE(t.capture->disconnects[0].immediate);
    for (uint8_t id : {0, 3}) EXPECT_EQ(broadcasts(id), Texts{"Player Bob (#1) has been kicked"});
    EXPECT_TRUE(broadcasts(2).empty());
    EXPECT_TRUE(replies(0).empty());
    EXPECT_TRUE(info_lines().empty());  // a player's command is not echoed

    console(cmd_kick, {"#3"});
    EXPECT_EQ(info_lines(), Texts{"Player Watcher (#3) has been kicked"});
}

// Contrasts two toggles: /mute is broadcast, /adminmute answers the caller and leaves the target
// untold.
TEST_F(Admin, MuteTogglesForEveryoneAdminmuteTellsOnlyTheCaller) {
    run(cmd_mute, staff, {"#1"});
    EXPECT_EQ(bob->muted, 1);
    console(cmd_mute, {"#1"});
    EXPECT_EQ(bob->muted, 0);
    // No clear_sent() lies between the two commands, so both texts are expected, in order. The
    // outer parentheses keep the commas inside the braces from being read as macro argument
    // separators.
    for (uint8_t id : {0, 1, 3}) EXPECT_EQ(broadcasts(id), (Texts{"Bob has been muted", "Bob has been unmuted"}));
    EXPECT_EQ(info_lines(), Texts{"Bob has been unmuted"});

    // Set by the spam guard to something other than 1: still counts as muted.
    bob->muted = 2;
    t.clear_sent();
    run(cmd_mute, staff, {"#1"});
    // A toggle that compared with 1 would have muted him again instead of clearing the 2.
    EXPECT_EQ(bob->muted, 0);
    EXPECT_EQ(broadcasts(3), Texts{"Bob has been unmuted"});

    t.clear_sent();
    run(cmd_adminmute, staff, {"#1"});
    EXPECT_EQ(bob->admin_muted, 1);
    run(cmd_adminmute, staff, {"#1"});
    EXPECT_EQ(bob->admin_muted, 0);
    EXPECT_EQ(replies(0), (Texts{"Bob has been admin muted", "Bob has been admin unmuted"}));
    for (uint8_t id : {0, 1, 3}) EXPECT_TRUE(broadcasts(id).empty());
    EXPECT_TRUE(replies(1).empty());
    console(cmd_adminmute, {"#1"});
    EXPECT_EQ(info_lines(), Texts{"Bob has been admin muted"});
}

// Puts /tb and /tk through the same steps: without an argument they flip the match-wide switch,
// with a reference the player's own.
TEST_F(Admin, TbAndTkSwitchEveryoneOrOnePlayer) {
    struct Case {
        CommandHandler handler;
        // Pointers to members let one loop body reach a different field for each command, as in
        // s.match.*c.global.
        uint8_t Match::*global;
        uint8_t Player::*own;
        const char* word;
    };
    const Case cases[] = {
        {cmd_tb, &Match::global_build_allowed, &Player::can_build, "Building"},
        {cmd_tk, &Match::global_kill_allowed, &Player::can_kill, "Killing"},
    };
    for (const Case& c : cases) {
        const std::string w = c.word;
        SCOPED_TRACE(w);
        t.clear_sent();
        t.take_log();

        // Everyone: off, then on again; the console sees what the game was told.
        run(c.handler, staff, {});
        EXPECT_EQ(s.match.*c.global, 0);
        console(c.handler, {});
        EXPECT_EQ(s.match.*c.global, 1);
        for (uint8_t id : {0, 1, 3})
            EXPECT_EQ(broadcasts(id), (Texts{w + " has been disabled", w + " has been enabled"}));
        EXPECT_TRUE(broadcasts(2).empty());
        EXPECT_EQ(info_lines(), Texts{w + " has been enabled"});

        // One player.
        t.clear_sent();
        // A second argument is ignored here, whereas /kick and /mute refuse a call with two.
        run(c.handler, staff, {"#1", "ignored"});
        EXPECT_EQ(bob->*c.own, 0);
        EXPECT_EQ(s.match.*c.global, 1);
        run(c.handler, staff, {"#1"});
        EXPECT_EQ(bob->*c.own, 1);
        EXPECT_EQ(broadcasts(3), (Texts{w + " has been disabled for Bob", w + " has been enabled for Bob"}));

        // Refusals: a bad reference and a player not in the game say nothing.
        t.clear_sent();
        for (const char* arg : {"5", "#", "#-1", "#256", "#2"}) run(c.handler, staff, {arg});
        EXPECT_TRUE(replies(0).empty());
        EXPECT_TRUE(broadcasts(0).empty());
        EXPECT_EQ(t.player(2).*c.own, 1);
        run(c.handler, staff, {"#9"});
        EXPECT_EQ(replies(0), Texts{NO_PLAYER});

        // A value other than 0 or 1 is left alone without a word.
        t.clear_sent();
        // Unlike /mute and /ttk, where any non-zero value counts as on, these switches flip only
        // between exactly 0 and 1.
        s.match.*c.global = 2;
        bob->*c.own = 7;
        run(c.handler, staff, {});
        run(c.handler, staff, {"#1"});
        EXPECT_EQ(s.match.*c.global, 2);
        EXPECT_EQ(bob->*c.own, 7);
        EXPECT_TRUE(broadcasts(0).empty());
        s.match.*c.global = 1;
        bob->*c.own = 1;
    }
}

// Here malformed references are met with silence but a player still loading gets the not-found
// answer, the reverse of /mute.
TEST_F(Admin, TtkTogglesOnePlayer) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> reply;
    };
    const Case refusals[] = {
        {{}, std::nullopt},           {{"5"}, std::nullopt}, {{"#256"}, std::nullopt},
        {{"#1", "#3"}, std::nullopt}, {{"#9"}, NO_PLAYER},   {{"#2"}, NO_PLAYER},  // not in the game
    };
    for (const Case& c : refusals) {
        t.clear_sent();
        run(cmd_ttk, staff, c.args);
        EXPECT_EQ(replies(0), c.reply ? Texts{*c.reply} : Texts{}) << testing::PrintToString(c.args);
        EXPECT_TRUE(broadcasts(0).empty());
    }
    EXPECT_EQ(t.player(2).can_team_kill, 0);

    t.clear_sent();
    run(cmd_ttk, staff, {"#1"});
    EXPECT_EQ(bob->can_team_kill, 1);
    bob->can_team_kill = 3;  // any non-zero value counts as on
    console(cmd_ttk, {"#1"});
    EXPECT_EQ(bob->can_team_kill, 0);
    EXPECT_EQ(broadcasts(3),
              (Texts{"Team killing has been enabled for Bob", "Team killing has been disabled for Bob"}));
    EXPECT_EQ(info_lines(), Texts{"Team killing has been disabled for Bob"});
}

TEST_F(Admin, KillAloneKillsTheCallerAndIsRefusedAtTheConsole) {
    Player& plain = t.add_player({.id = 4, .state = STATE_READY, .team = 0, .name = "Plain"});
    // Starts above zero so that a kill wrongly added or taken away would show.
    plain.kills = 2;
    run(cmd_kill, &plain, {});
    EXPECT_EQ(plain.state, STATE_WAITING_RESPAWN);
    EXPECT_EQ(plain.alive, 0);
    EXPECT_EQ(plain.deaths, 1u);
    EXPECT_EQ(plain.kills, 2u);  // a suicide books no kill
    EXPECT_EQ(plain.respawn_delay, 5);
    for (uint8_t id : {0, 1, 3, 4}) {
        auto k = t.received<pkt::KillAction>(id);
        ASSERT_EQ(k.size(), 1u) << int(id);
        EXPECT_EQ(k[0].victim_id, 4);
        EXPECT_EQ(k[0].killer_id, 4);
        EXPECT_EQ(k[0].kill_type, 0);
        EXPECT_EQ(k[0].respawn_delay, 5);
    }
    EXPECT_TRUE(t.received<pkt::KillAction>(2).empty());
    EXPECT_TRUE(replies(4).empty());

    // Arguments need a staff role; the console holds every permission but cannot die.
    t.clear_sent();
    Player& other = t.add_player({.id = 5, .state = STATE_READY, .team = 0});
    run(cmd_kill, &other, {"#1"});
    EXPECT_EQ(replies(5), Texts{"You have no permission to use this command."});
    other.permissions = 1u << ROLE_TRUSTED;  // not a staff role
    run(cmd_kill, &other, {"#1"});
    EXPECT_EQ(replies(5),
              (Texts{"You have no permission to use this command.", "You have no permission to use this command."}));
    EXPECT_EQ(bob->alive, 1);
    other.permissions = 1u << ROLE_MODERATOR;
    run(cmd_kill, &other, {"#1"});
    EXPECT_EQ(bob->alive, 0);

    t.clear_sent();
    console(cmd_kill, {});
    EXPECT_EQ(info_lines(), Texts{"You cannot use this command without arguments from console"});
    EXPECT_TRUE(t.capture->sent.empty());
}

// Surrounds three valid targets with players who must not count: a loading one, a spectator, a
// dead one with full health, one spawning and one with a stale alive flag. Counting by health,
// team or flag alone would give a higher number than 3.
TEST_F(Admin, KillAllCountsOnlyLivingPlayersOnATeam) {
    Player& dead = t.add_player({.id = 4, .state = STATE_WAITING_RESPAWN, .team = 0});
    dead.hp = 100;  // killed by a head shot: health untouched, not alive
    Player& spawning = t.add_player({.id = 5, .state = STATE_SPAWNING, .team = 1});
    t.add_player({.id = 6, .state = STATE_GAME_STATE_SENT, .team = 0}).alive = 1;  // stale flag from before
    Player& red = t.add_player({.id = 7, .state = STATE_READY, .team = 1});
    t.clear_sent();
    run(cmd_kill, staff, {"all"});
    EXPECT_EQ(replies(0), Texts{"Killed 3 players."});  // staff, Bob, red
    for (uint8_t id : {0, 1, 7}) EXPECT_EQ(t.player(id).state, STATE_WAITING_RESPAWN) << int(id);
    EXPECT_EQ(t.player(3).state, STATE_READY);  // the spectator
    EXPECT_EQ(t.player(3).alive, 1);
    EXPECT_EQ(dead.deaths, 0u);
    EXPECT_EQ(spawning.state, STATE_SPAWNING);
    EXPECT_EQ(t.player(6).state, STATE_GAME_STATE_SENT);
    EXPECT_EQ(red.deaths, 1u);
    // Each kill announced once to everyone from state 4 up.
    EXPECT_EQ(t.received<pkt::KillAction>(6).size(), 3u);

    t.clear_sent();
    // Everyone who could die is dead by now, so a repeat counts 0 and sends nothing.
    console(cmd_kill, {"all"});
    EXPECT_EQ(info_lines(), Texts{"Killed 0 players."});
    EXPECT_TRUE(t.capture->sent.empty());
}

TEST_F(Admin, KillListStopsAtTheFirstBadReference) {
    // Sets the limit between the two refusals: #13 is above it and invalid, #12 and #9 are allowed
    // ids without a player.
    s.players_max = 12;
    t.add_player({.id = 4, .state = STATE_READY, .team = 0, .name = "Two"});
    struct Case {
        std::vector<std::string> args;
        Texts replies;
        std::vector<uint8_t> killed;
    };
    // References are worked off left to right and earlier kills stand: with #1 #99 #4, player 1
    // dies, #99 ends the run and player 4 lives. The bad text is quoted back literally, so %s%n
    // must not act as a format.
    const Case cases[] = {
        {{"#1", "#99", "#4"}, {"Killing player #1...", "Invalid player \"#99\"!"}, {1}},
        {{"#4", "#9", "#1"}, {"Killing player #4...", "Player 9 does not exist or is already dead"}, {4}},
        {{"#13"}, {"Invalid player \"#13\"!"}, {}},  // above players_max
        {{"#12"}, {"Player 12 does not exist or is already dead"}, {}},
        {{"5"}, {"Invalid player \"5\"!"}, {}},
        {{"#-1"}, {"Invalid player \"#-1\"!"}, {}},
        {{"%s%n"}, {"Invalid player \"%s%n\"!"}, {}},
        // A spectator and a player still loading are passed over in silence.
        {{"#3", "#2", "#1"}, {"Killing player #1..."}, {1}},
        {{"#1", "#1"}, {"Killing player #1..."}, {1}},  // the second finds it dead
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        // The case before may have killed some of them, so all four are revived first; player 2
        // stays in its loading state.
        for (uint8_t id : {0, 1, 3, 4}) {
            Player& p = t.player(id);
            p.state = STATE_READY;
            p.alive = 1;
        }
        t.clear_sent();
        run(cmd_kill, staff, c.args);
        EXPECT_EQ(replies(0), c.replies);
        for (uint8_t id : {1, 3, 4}) {
            const bool killed = std::find(c.killed.begin(), c.killed.end(), id) != c.killed.end();
            EXPECT_EQ(t.player(id).alive, killed ? 0 : 1) << int(id);
        }
    }
}

// Hiding is staged as a death for the others while the caller's own state and score stay as they
// were; calling again sends them a fresh player.
TEST_F(Admin, InvisibleTwiceHidesAndShowsWithoutBooking) {
    // This state is far enough to be told of kills but not yet in the game, so player 4 gets the
    // death and not the return.
    t.add_player({.id = 4, .state = STATE_GAME_STATE_SENT, .team = 1});
    staff->kills = 3;
    staff->deaths = 2;
    // Explains the drop logged below: the fractions of x and y are cut to 10 and 11, and z becomes
    // the ground at 60, not the 57.5 set here.
    staff->position = {10.5f, 11.5f, 57.5f};
    staff->weapon = 1;
    staff->has_intel = 1;
    s.match.intel_held[1] = 1;
    s.match.intel_holder[0] = 0;

    run(cmd_inv, staff, {});
    EXPECT_EQ(staff->invisible, 1);
    EXPECT_EQ(staff->can_kill, 0);
    EXPECT_EQ(replies(0), Texts{"You are now invisible"});
    // The others see the caller die; it stays alive and in its state.
    for (uint8_t id : {1, 3, 4}) {
        auto k = t.received<pkt::KillAction>(id);
        ASSERT_EQ(k.size(), 1u) << int(id);
        EXPECT_EQ(k[0].victim_id, 0);
        EXPECT_EQ(k[0].killer_id, 0);
        EXPECT_EQ(k[0].kill_type, 0);
        EXPECT_EQ(k[0].respawn_delay, 0);
    }
    EXPECT_TRUE(t.received<pkt::KillAction>(0).empty());
    EXPECT_TRUE(t.received<pkt::KillAction>(2).empty());
    EXPECT_EQ(staff->state, STATE_READY);
    EXPECT_EQ(staff->alive, 1);
    // The carried intel falls as on any kill.
    EXPECT_EQ(staff->has_intel, 0);
    EXPECT_EQ(t.received<pkt::IntelDrop>(1).size(), 1u);
    EXPECT_EQ(info_lines(), Texts{"Dropping intel at X: 10, Y: 11, Z: 60"});

    t.clear_sent();
    run(cmd_inv, staff, {});
    EXPECT_EQ(staff->invisible, 0);
    EXPECT_EQ(staff->can_kill, 1);
    EXPECT_EQ(replies(0), Texts{"You are no longer invisible"});
    for (uint8_t id : {1, 3}) {
        auto c = t.received<pkt::CreatePlayer>(id);
        ASSERT_EQ(c.size(), 1u) << int(id);
        EXPECT_EQ(c[0].player_id, 0);
        EXPECT_EQ(c[0].team, 0);
        EXPECT_EQ(c[0].weapon, 1);
        EXPECT_EQ(c[0].position, staff->position);
        EXPECT_EQ(c[0].name.value, "Staff");
    }
    // Only players in the game are shown the return; the caller is not sent itself.
    for (uint8_t id : {0, 2, 4}) EXPECT_TRUE(t.received<pkt::CreatePlayer>(id).empty()) << int(id);
    EXPECT_EQ(staff->kills, 3u);
    EXPECT_EQ(staff->deaths, 2u);

    t.clear_sent();
    console(cmd_inv, {});
    EXPECT_EQ(info_lines(), Texts{"You cannot use this command from console"});
    EXPECT_TRUE(t.capture->sent.empty());
}

// For a dead caller the flag still flips, but neither packet may go out: the others already count
// it as dead, and a CreatePlayer would show a body that is not alive.
TEST_F(Admin, InvisibleWhileDeadSendsNoDeathAndNoGhost) {
    Player& dead = t.add_player({.id = 4, .state = STATE_WAITING_RESPAWN, .team = 0});
    dead.permissions = 1u << ROLE_ADMIN;
    run(cmd_inv, &dead, {});
    EXPECT_EQ(dead.invisible, 1);
    run(cmd_inv, &dead, {});
    EXPECT_EQ(dead.invisible, 0);
    EXPECT_EQ(replies(4), (Texts{"You are now invisible", "You are no longer invisible"}));
    for (uint8_t id : {0, 1, 3}) {
        EXPECT_TRUE(t.received<pkt::KillAction>(id).empty());
        EXPECT_TRUE(t.received<pkt::CreatePlayer>(id).empty());
    }
}

// The text goes out byte for byte, without format expansion, and unlike a kick it is not echoed in
// the log even from the console. It is read through replies() because it does not carry the
// broadcast sender id.
TEST_F(Admin, SaySendsTheTextLiterallyToEveryoneInTheGame) {
    const std::string text = "100%s sure %n %d%% \\n";
    run(cmd_say, staff, {text});
    for (uint8_t id : {0, 1, 3}) EXPECT_EQ(replies(id), Texts{text}) << int(id);
    EXPECT_TRUE(t.sent_to(2).empty());
    EXPECT_TRUE(t.take_log().empty());

    t.clear_sent();
    console(cmd_say, {" leading blank"});
    EXPECT_EQ(replies(1), Texts{" leading blank"});
    EXPECT_TRUE(t.take_log().empty());

    t.clear_sent();
    run(cmd_say, staff, {});
    EXPECT_EQ(replies(0), Texts{"Invalid message"});
    EXPECT_EQ(replies(1), Texts{});
}

TEST_F(Admin, TpcMovesTheCallerInsideTheMap) {
    // Replaces the fixture's small map, which moves the refused bounds to x and y = 512; z = 64 is
    // the first height outside.
    t.make_flat_map(512, 512, 64, 63);
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> reply;  // none: moved
    };
    // A number that can be read but lies outside, or is nan or too large for a float, is an
    // invalid position; text without a leading number is a bad argument.
    const Case cases[] = {
        {{"10", "20", "30"}, std::nullopt},
        {{"10.0abc", "20", "30"}, std::nullopt},  // trailing characters ignored
        {{"512", "20", "30"}, "Invalid position"},
        {{"10", "512", "30"}, "Invalid position"},
        {{"10", "20", "64"}, "Invalid position"},
        {{"-0.5", "20", "30"}, "Invalid position"},
        {{"nan", "20", "30"}, "Invalid position"},
        {{"1e40", "20", "30"}, "Invalid position"},
        {{"10", "20"}, BAD_ARGUMENTS},
        {{"10", "20", "30", "40"}, BAD_ARGUMENTS},
        {{"x10", "20", "30"}, BAD_ARGUMENTS},
        {{"10", "", "30"}, BAD_ARGUMENTS},
        {{}, BAD_ARGUMENTS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        // A known start in each round shows that a refused call leaves the position alone.
        staff->position = {1, 1, 1};
        t.clear_sent();
        run(cmd_tpc, staff, c.args);
        auto moves = t.received<pkt::PositionData>(0);
        if (c.reply) {
            EXPECT_EQ(replies(0), Texts{*c.reply});
            EXPECT_TRUE(moves.empty());
            EXPECT_EQ(staff->position, (Vector3f{1, 1, 1}));
        } else {
            // The target is shifted by half a block in x and y and by 2.36 in z: 10, 20, 30
            // becomes 9.5, 19.5, 27.64.
            const Vector3f expected{9.5f, 19.5f, 30.0f - 2.36f};
            EXPECT_TRUE(replies(0).empty());
            EXPECT_EQ(staff->position, expected);
            EXPECT_FLOAT_EQ(staff->position.z, 27.64f);
            ASSERT_EQ(moves.size(), 1u);
            EXPECT_EQ(moves[0].position, expected);
        }
    }
    console(cmd_tpc, {"10", "20", "30"});
    EXPECT_EQ(info_lines(), Texts{"You cannot use this command from console"});
}

TEST_F(Admin, TpMovesOnePlayerToAnother) {
    bob->position = {40, 30, 50};
    Player& loading = t.player(2);
    loading.position = {1, 1, 1};

    // The state of either player plays no part.
    run(cmd_tp, staff, {"#2", "#1"});
    // The same shift as in /tpc applies to Bob's place: 40, 30, 50 gives 39.5, 29.5, 47.64.
    const Vector3f expected{39.5f, 29.5f, 50.0f - 2.36f};
    EXPECT_EQ(loading.position, expected);
    auto moves = t.received<pkt::PositionData>(2);
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0].position, expected);
    EXPECT_TRUE(replies(0).empty());

    struct Case {
        std::vector<std::string> args;
        Vector3f destination;
        std::string reply;
    };
    // The first four rows fail on Bob's own position, with 64 the first x off the map; the rest
    // keep it good so that only the references can be at fault.
    const Case cases[] = {
        {{"#0", "#1"}, {-0.25f, 5, 5}, "Player 1 is at invalid position"},
        {{"#0", "#1"}, {5, -3, 5}, "Player 1 is at invalid position"},
        {{"#0", "#1"}, {5, 5, -2.36f}, "Player 1 is at invalid position"},  // a spectator's spawn height
        {{"#0", "#1"}, {64, 5, 5}, "Player 1 is at invalid position"},
        {{"#0", "#9"}, {5, 5, 5}, NO_PLAYER},
        {{"#9", "#1"}, {5, 5, 5}, NO_PLAYER},
        {{"#0", "5"}, {5, 5, 5}, BAD_ARGUMENTS},
        {{"#0"}, {5, 5, 5}, BAD_ARGUMENTS},
        {{"#0", "#1", "#3"}, {5, 5, 5}, BAD_ARGUMENTS},
        {{"#0", "#256"}, {5, 5, 5}, BAD_ARGUMENTS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        bob->position = c.destination;
        staff->position = {2, 2, 2};
        t.clear_sent();
        run(cmd_tp, staff, c.args);
        EXPECT_EQ(replies(0), Texts{c.reply});
        EXPECT_EQ(staff->position, (Vector3f{2, 2, 2}));
        EXPECT_TRUE(t.received<pkt::PositionData>(0).empty());
    }
    console(cmd_tp, {"#2", "#1"});
    EXPECT_EQ(info_lines(), Texts{"You cannot use this command from console"});
}

namespace {

// A small world on disk for resets: flat ground on every map of the list.
class AdminReset : public Admin {
  protected:
    // Order matters: files and config come first, then the players of the base fixture, and only
    // then the reset that loads a map over the flat one.
    void SetUp() override {
        // mkdtemp writes the generated name into its argument, so this has to be a writable array.
        char tmpl[] = "/tmp/tsk-admin-XXXXXX";
        dir_ = mkdtemp(tmpl);
        for (const char* name : {"one", "two"}) {
            // Every column: one span with its top at z = 10 and solid ground below.
            static const char column[] = {0, 10, 10, 0, 0x10, '\x80', 0x20, '\xff'};
            std::string vxl;
            // The length is passed because the column contains zero bytes; 32 * 32 columns of 8
            // bytes make 8192 bytes, in step with the map_size written beside it.
            for (int i = 0; i < 32 * 32; ++i) vxl.append(column, sizeof column);
            write(std::string(name) + ".vxl", vxl);
            write(std::string(name) + ".json", R"({"map_size": [32, 32, 16], "author": "x"})");
            s.config.map_list.push_back(dir_ + "/" + name);
        }
        s.config.server_name = "Test server";
        s.config.team2_name = "Green";
        s.config.team1_color = Color{1, 2, 3};
        s.config.team2_color = Color{4, 5, 6};
        Admin::SetUp();
        // The players are in place, so this load is a reset as /reset makes it.
        rng_seed(s, 1);
        ASSERT_EQ(world_reset(s, 64, true), WorldResetOutcome::Ready);
    }
    void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
    void write(const std::string& name, const std::string& bytes) const {
        FILE* f = fopen((dir_ + "/" + name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }

    const std::string& folder() const { return dir_; }

  private:
    std::string dir_;
};

}  // namespace

TEST_F(AdminReset, EveryoneRejoinsAndSharesOneCompression) {
    for (uint8_t id : {0, 1, 3}) t.player(id).state = STATE_READY;
    Player& lingering = t.add_player({.id = 4, .state = STATE_LEFT, .team = 0});
    Player& waiting = t.add_player({.id = 5, .state = STATE_WAITING_RESPAWN, .team = 0});
    waiting.permissions = 1u << ROLE_ADMIN;
    // Set away from their normal values so that the reset has something to restore.
    s.match.global_build_allowed = 0;
    s.match.global_kill_allowed = 0;
    s.match.team_score = {4, 2};
    const uint64_t map_version = s.match.map.version;
    t.take_log();

    console(cmd_reset, {});
    for (uint8_t id : {0, 1, 2, 3, 5}) EXPECT_EQ(t.player(id).state, STATE_CONNECTED) << int(id);
    EXPECT_EQ(lingering.state, STATE_LEFT);
    EXPECT_NE(s.match.map.version, map_version);  // a fresh load
    EXPECT_EQ(s.match.global_build_allowed, 1);
    EXPECT_EQ(s.match.global_kill_allowed, 1);
    EXPECT_EQ(s.match.team_score, (std::array<uint8_t, 2>{0, 0}));
    EXPECT_EQ(waiting.permissions, 1u << ROLE_ADMIN);  // roles survive the reset
    EXPECT_TRUE(t.capture->sent.empty());              // the map transfer is the answer
    EXPECT_NE(t.take_log().find("Selecting"), std::string::npos);

    // Five players step through the join, yet the counter may rise by one only: the map is
    // compressed once and the players share the resulting packets.
    const uint64_t before = s.map_cache.compressions;
    s.players.for_each([&](Player& p) { join_step(s, p); });
    EXPECT_EQ(s.map_cache.compressions, before + 1);
    ASSERT_FALSE(t.player(0).map_chunks.empty());
    for (uint8_t id : {0, 1, 2, 3, 5}) {
        EXPECT_EQ(t.player(id).state, STATE_MAP_SENDING) << int(id);
        EXPECT_EQ(t.received<pkt::MapStart>(id).size(), 1u);
        // Chunks go out on the next step; the queued ones are the same bytes.
        ASSERT_EQ(t.player(id).map_chunks.size(), t.player(0).map_chunks.size());
        for (size_t i = 0; i < t.player(id).map_chunks.size(); ++i)
            EXPECT_EQ(t.player(id).map_chunks[i].packet.shared(), t.player(0).map_chunks[i].packet.shared());
    }
    EXPECT_TRUE(t.sent_to(4).empty());
}

TEST_F(AdminReset, ARefusedModeStopsTheServerAndAMissingMapLeavesTheWorldGoingOn) {
    struct Case {
        std::string map;  // in the fixture's folder
        uint32_t mode;
        int running;
        int exit_status;
    };
    const Case cases[] = {
        {"absent", 0, 1, 0},  // a map file that cannot be opened: skipped, the match restarts
        {"one", 1, 0, 1},     // a refused game mode stops the loop, and the process after the shutdown
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.map);
        // The rows run on one server, so what the previous one left behind is cleared first.
        s.running = 1;
        s.fatal_status = 0;
        s.exit_status = 0;
        s.config.map_list = {folder() + "/" + c.map};
        s.config.gamemode = uint8_t(c.mode);
        // The captured text is dropped; this only keeps expected errors out of the test output.
        testing::internal::CaptureStderr();
        console(cmd_reset, {});
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(s.running, c.running);
        EXPECT_EQ(s.fatal_status, 0);
        EXPECT_EQ(s.exit_status, c.exit_status);
        // In both rows a loaded map must remain, even where the server is about to stop.
        EXPECT_TRUE(s.match.map.loaded());
    }
}
