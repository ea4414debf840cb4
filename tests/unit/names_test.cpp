/*
 * Checks how the server settles a player's name, team, weapon and client version from the packets
 * that client sends. The first tests call the naming functions directly. The later ones seat
 * players in a chosen state on a test server, deliver one packet to one handler, and then read the
 * player, the match counts, the captured packets and the log. Captured packets and log text can
 * hold traces of earlier steps, so tests call clear_sent or take_log before the step they judge.
 * Join and team change are linked through the player's state and the team counts, which both
 * handlers update.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "game/names.h"
#include "game/teams.h"
#include "protocol/packets.h"

namespace {

// The name that was given follows this text directly, so a test compares the whole message as
// RENAMED + "Deuce".
const std::string RENAMED =
    "Your name was either empty, had # in front of it, had unreadable character in it or contained something "
    "nasty. Your name has been set to ";

// Keeps only the text of the decoded message, so the sender id and the chat type are not checked
// by tests that use this.
std::string chat_text(const SentPacket& p) {
    auto m = decode_packet<pkt::ChatMessage>(p.bytes);
    return m.text.value;
}

// Shifts only ASCII a to z, for example 'b' - 'a' + 'A' = 'B'. Digits pass through unchanged,
// which matters for the fragments spelled with 1 and 3.
std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return s;
}

}  // namespace

TEST(NameRules, CleanName) {
    // Taken from the list itself, so the test follows the list if its first entry changes.
    const std::string fragment = banned_name_fragments()[0];
    // clean_name edits its argument in place and returns whether it replaced the name, hence both
    // an expected text and a flag.
    struct Case {
        std::string in;
        std::string out;
        bool replaced;
    };
    // '#' counts only at the front, so "#1" is replaced and "a#" is kept. Space and '~' are the
    // two ends of printable ASCII and both pass, while the bytes just past them (0x7f, 0x80) and
    // the control bytes 0x07 and tab do not. The last row hides an upper-case fragment between
    // other letters, so the match must ignore both case and position.
    const Case cases[] = {
        {"", "Deuce", true},
        {"#1", "Deuce", true},
        {"a#", "a#", false},
        {"Bad\x07Name", "Deuce", true},
        {"Tab\tName", "Deuce", true},
        {"High\x80", "Deuce", true},
        {"Del\x7f", "Deuce", true},
        {"Two Words ~!", "Two Words ~!", false},
        {"x" + upper(fragment) + "y", "Deuce", true},
    };
    for (const Case& c : cases) {
        // A copy, because clean_name writes to its argument and c.in is still needed for the
        // failure message.
        std::string name = c.in;
        EXPECT_EQ(clean_name(name), c.replaced) << c.in;
        EXPECT_EQ(name, c.out) << c.in;
    }
}

TEST(NameRules, FragmentsAreFiveLettersWithDigitSpellings) {
    const auto& f = banned_name_fragments();
    for (const std::string& s : f) EXPECT_EQ(s.size(), 5u);
    // The first four entries are one word and its digit spellings. If the word were "abcde", they
    // would read "abcde", "1bcde", "abc3e" and "1bc3e", so the order of the list matters here.
    EXPECT_EQ(f[1], '1' + f[0].substr(1));
    EXPECT_EQ(f[2], f[0].substr(0, 3) + '3' + f[0].substr(4));
    EXPECT_EQ(f[3], '1' + f[0].substr(1, 2) + '3' + f[0].substr(4));
    for (const std::string& s : f) {
        // The extra letter moves the fragment away from the start of the name, and the upper case
        // differs from the list.
        std::string name = "A" + upper(s);
        EXPECT_TRUE(clean_name(name)) << s;
    }
}

TEST(NameRules, IdSuffixStaysWithinSixteen) {
    struct Case {
        std::string name;
        uint8_t id;
        std::string out;
    };
    // The limit of sixteen covers the name and the digits together, and the name gives up only as
    // many letters as the digits need. Id 0 still takes one digit, so the last row loses its P and
    // ends in "O0".
    const Case cases[] = {
        {"Deuce", 3, "Deuce3"},
        {"ABCDEFGHIJKLMN", 12, "ABCDEFGHIJKLMN12"},    // 14 + 2
        {"ABCDEFGHIJKLMNO", 7, "ABCDEFGHIJKLMNO7"},    // 15 + 1
        {"ABCDEFGHIJKLMNO", 12, "ABCDEFGHIJKLMN12"},   // 15: shortened by one
        {"ABCDEFGHIJKLMNOP", 31, "ABCDEFGHIJKLMN31"},  // 16: shortened by two
        {"ABCDEFGHIJKLMNOP", 0, "ABCDEFGHIJKLMNO0"},
    };
    // The id is a uint8_t, which a stream would print as a character without the cast to int.
    for (const Case& c : cases) EXPECT_EQ(name_with_id(c.name, c.id), c.out) << c.name << " " << int(c.id);
}

// ---------------------------------------------------------------------------

class JoinRequest : public ::testing::Test {
  protected:
    // googletest builds a new fixture object for each test, so no players or counts carry over. s
    // refers into t, so t has to stay declared before it.
    TestServer t;
    Server& s = t.server;
    // Two welcome lines make their order testable, and two different intel positions show which
    // intel a packet describes.
    void SetUp() override {
        s.config.welcome_messages = {"Welcome", "Rules: none"};
        s.match.intel_position = {Vector3f{1, 2, 3}, Vector3f{4, 5, 6}};
    }
    // A spectator seat that has been sent the game state but has not joined yet. Nothing sets a
    // name, so the name a test finds later comes from the join.
    Player& waiting(uint8_t id) {
        return t.add_player({.id = id, .state = STATE_GAME_STATE_SENT, .team = TEAM_SPECTATOR});
    }
    // The fixed values are there to be recognised afterwards. No test seats a player 99, so a pass
    // shows that the handler acts on the connection's own player and not on the id in the packet.
    // The kills are expected to be taken over and the colour is not.
    void join(Player& p, const std::string& name, uint8_t team = 0, uint8_t weapon = 0) {
        pkt::JoinRequest r;
        r.player_id = 99;
        r.team = team;
        r.weapon = weapon;
        r.tool = 3;
        r.kills = 12345;
        r.color = {9, 9, 9};
        r.name.value = name;
        t.deliver(on_join_request, p, r);
    }
    // Keeps the order in which the messages were sent, so a comparison also checks that the
    // greeting comes before other texts.
    std::vector<std::string> texts_to(uint8_t id) {
        std::vector<std::string> out;
        for (auto& p : t.sent_to(id, pkt::ID_CHAT_MESSAGE)) out.push_back(chat_text(p));
        return out;
    }
};

TEST_F(JoinRequest, TakesTheFieldsLogsAndGreets) {
    Player& p = waiting(4);
    // Any value other than 60 would do; it shows that the join itself sets ups to 60.
    p.ups = 200;
    t.take_log();
    join(p, "Alice", 1, 2);
    EXPECT_EQ(p.team, 1u);
    EXPECT_EQ(p.weapon, 2u);
    EXPECT_EQ(p.tool, 3u);
    EXPECT_EQ(p.kills, 12345u);
    EXPECT_EQ(p.ups, 60);
    // The request carried {9, 9, 9}, so this proves that its colour is not copied.
    EXPECT_EQ(p.color, (Color{0, 0, 0}));
    EXPECT_EQ(p.name, "Alice");
    EXPECT_EQ(p.state, STATE_SPAWNING);
    EXPECT_EQ(s.match.team_player_count[1], 1);
    EXPECT_EQ(p.welcomed, 1);
    EXPECT_EQ(texts_to(4), (std::vector<std::string>{"Welcome", "Rules: none"}));
    // The colour codes are part of the expected line. \e for the escape character is an extension
    // of GCC and Clang, not standard C++.
    EXPECT_NE(t.take_log().find("\e[0;36mINFO: Player Alice (127.0.0.1, #4) joined Red\e[0;37m\n"), std::string::npos);
}

TEST_F(JoinRequest, AddressWithPrefixAndSpectatorTeamInTheJoinedLine) {
    Player& p = waiting(2);
    p.ip = {10, 1, 2, 3};
    p.ip_prefix = 24;
    t.take_log();
    join(p, "Watcher", TEAM_SPECTATOR);
    EXPECT_NE(t.take_log().find("INFO: Player Watcher (10.1.2.3/24, #2) joined Spectator Team\e[0;37m\n"),
              std::string::npos);
    // Only teams 0 and 1 have a count, so a joining spectator must leave both at zero.
    EXPECT_EQ(s.match.team_player_count[0] + s.match.team_player_count[1], 0);
}

TEST_F(JoinRequest, ReplacedNamesAreToldOnceAfterTheWelcome) {
    // One name for each of three grounds for replacement: empty, a leading '#', and an unreadable
    // byte.
    for (const std::string& name : {std::string(), std::string("#7"), std::string("a\x07")}) {
        Player& p = waiting(1);
        t.clear_sent();
        join(p, name);
        EXPECT_EQ(p.name, "Deuce");
        EXPECT_EQ(texts_to(1), (std::vector<std::string>{"Welcome", "Rules: none", RENAMED + "Deuce"}));
        // A spectator asking again is processed again, without a second greeting.
        t.deliver(on_change_team, p, pkt::ChangeTeam{1, TEAM_SPECTATOR});
        // Removes the texts of the first join as well as what the team change sent, so only the
        // second request is judged.
        t.clear_sent();
        // The team change above is needed first, because a request from a player on a team is
        // ignored.
        join(p, name, TEAM_SPECTATOR);
        EXPECT_TRUE(texts_to(1).empty());
        // Frees seat 1 for the next round, which adds a new player there and expects the full
        // greeting again.
        s.players.remove(1);
    }
}

TEST_F(JoinRequest, NameEndsAtItsZeroByte) {
    Player& p = waiting(0);
    // The explicit length keeps the three zero bytes in the string; without it the constructor
    // would stop after "Bob" and the test would prove nothing.
    join(p, std::string("Bob\0\0\0", 6));
    EXPECT_EQ(p.name, "Bob");
    EXPECT_EQ(texts_to(0).size(), 2u);  // not renamed
}

TEST_F(JoinRequest, LongNameIsCutToSixteenWithAWarning) {
    Player& p = waiting(5);
    t.take_log();
    // Twenty letters, of which P is the sixteenth and the last one kept.
    join(p, "ABCDEFGHIJKLMNOPQRST");
    EXPECT_EQ(p.name, "ABCDEFGHIJKLMNOP");
    EXPECT_NE(t.take_log().find("\e[0;33mWARNING: Name of player 5 is too long. Cutting\e[0;37m\n"), std::string::npos);
}

TEST_F(JoinRequest, PacketOfTwelveBytesCarriesNoName) {
    Player& p = waiting(0);
    // One byte each for packet id, player, team, weapon and tool, four for kills and three for the
    // colour make twelve, so the packet ends exactly where the name would begin. The missing name
    // is treated as an empty one and becomes "Deuce".
    std::vector<uint8_t> bytes{9, 0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0};
    t.deliver(on_join_request, p, bytes);
    EXPECT_EQ(p.name, "Deuce");
    EXPECT_EQ(p.team, 1u);
}

TEST_F(JoinRequest, DuplicateNamesAmongPlayersInTheGameGetTheId) {
    // Players 0 and 2 are in different states but both count as in the game, so their names are
    // taken.
    t.add_player({.id = 0, .state = STATE_READY, .team = 0, .name = "Deuce"});
    t.add_player({.id = 1, .state = STATE_GAME_STATE_SENT, .team = 0, .name = "Carol"});  // not in the game
    t.add_player({.id = 2, .state = STATE_WAITING_RESPAWN, .team = 0, .name = "ABCDEFGHIJKLMNOP"});
    Player& a = waiting(3);
    // The empty name is first turned into "Deuce" and only then compared with the others, so it
    // collides with player 0 and gets the 3.
    join(a, "");
    EXPECT_EQ(a.name, "Deuce3");
    Player& b = waiting(4);
    join(b, "Carol");
    EXPECT_EQ(b.name, "Carol");
    // A two-digit id on a full name: O and P give way to 12, keeping the result at sixteen.
    Player& c = waiting(12);
    join(c, "ABCDEFGHIJKLMNOP");
    EXPECT_EQ(c.name, "ABCDEFGHIJKLMN12");
}

TEST_F(JoinRequest, InvalidTeamBecomesSpectatorWithAWarning) {
    Player& p = waiting(3);
    t.take_log();
    // Team 7 is neither 0, 1 nor TEAM_SPECTATOR. The join is not refused; it goes on with the team
    // replaced.
    join(p, "Eve", 7);
    EXPECT_EQ(p.team, TEAM_SPECTATOR);
    EXPECT_EQ(p.state, STATE_SPAWNING);
    // The warning comes before the name is taken.
    EXPECT_NE(t.take_log().find(
                  "\e[0;33mWARNING: Player Player3 (#3) sent invalid team. Switching them to Spectator\e[0;37m\n"),
              std::string::npos);
    EXPECT_EQ(s.match.team_player_count[0] + s.match.team_player_count[1], 0);
}

TEST_F(JoinRequest, IgnoredFromAPlayerOnATeam) {
    Player& p = t.add_player({.id = 0, .state = STATE_READY, .team = 0, .name = "Kept"});
    join(p, "Other", 1);
    EXPECT_EQ(p.name, "Kept");
    EXPECT_EQ(p.team, 0u);
    EXPECT_EQ(p.state, STATE_READY);
    // The request is dropped before anything is sent, so there is no greeting either.
    EXPECT_TRUE(t.sent_to(0).empty());
}

TEST_F(JoinRequest, IntelsOnTheGroundAreShownToEveryoneInTheGame) {
    t.add_player({.id = 0, .state = STATE_READY, .team = 0});
    t.add_player({.id = 1, .state = STATE_MAP_SENT, .team = TEAM_SPECTATOR});
    Player& p = waiting(2);
    // The intel at index 0 is carried and the one at index 1 lies on the ground, so only object 1
    // is announced, at the second position from SetUp.
    s.match.intel_held = {1, 0};
    join(p, "Dan");
    // Player 0 was already in the game and player 2 has just joined. Player 1 is still at the map
    // stage and gets nothing.
    for (uint8_t id : {0, 2}) {
        auto moves = t.sent_to(id, pkt::ID_MOVE_OBJECT);
        ASSERT_EQ(moves.size(), 1u) << int(id);
        auto m = decode_packet<pkt::MoveObject>(moves[0].bytes);
        EXPECT_EQ(m.object_id, 1);
        EXPECT_EQ(m.team, 1);
        EXPECT_EQ(m.position, (Vector3f{4, 5, 6}));
    }
    EXPECT_TRUE(t.sent_to(1).empty());
    // With neither intel carried, the joining player gets one packet for each.
    s.match.intel_held = {0, 0};
    Player& q = waiting(3);
    t.clear_sent();
    join(q, "Fay");
    EXPECT_EQ(t.sent_to(3, pkt::ID_MOVE_OBJECT).size(), 2u);
}

// ---------------------------------------------------------------------------

TEST(ShortPlayerData, JoinsWithoutANameOrGreeting) {
    struct Case {
        std::vector<uint8_t> bytes;
        uint32_t team, weapon;
    };
    // Bytes that are absent count as zero, so {10, 0, 1} means team 1 with weapon 0, and {10}
    // alone means team 0. In the last row team 9 is invalid and becomes spectator, while its
    // weapon is still taken.
    const Case cases[] = {
        {{10, 0, 1, 2}, 1, 2}, {{10, 0, 1}, 1, 0},  // no weapon byte
        {{10, 0}, 0, 0},                            // no team byte
        {{10}, 0, 0},          {{10, 0, 9, 1}, TEAM_SPECTATOR, 1},
    };
    for (const Case& c : cases) {
        TestServer t;
        // A greeting is configured so that the empty capture below means none was sent, not that
        // there was none to send.
        t.server.config.welcome_messages = {"hi"};
        Player& p = t.add_player({.id = 0, .state = STATE_GAME_STATE_SENT, .team = TEAM_SPECTATOR, .name = "Limbo"});
        t.take_log();
        t.deliver(on_short_player_data, p, c.bytes);
        EXPECT_EQ(p.team, c.team);
        EXPECT_EQ(p.weapon, c.weapon);
        EXPECT_EQ(p.state, STATE_SPAWNING);
        EXPECT_EQ(p.name, "Limbo");
        EXPECT_TRUE(t.capture->sent.empty());
        const std::string log = t.take_log();
        EXPECT_NE(log.find("INFO: Player Limbo (127.0.0.1, #0) joined "), std::string::npos) << log;
        // Compares two truth values: the warning must appear in the row with team 9 and be absent
        // from the others.
        EXPECT_EQ(c.team == TEAM_SPECTATOR, log.find("sent invalid team") != std::string::npos) << log;
        // Counted, so that leaving or changing team has a count to take from.
        EXPECT_EQ(t.server.match.team_player_count[0] + t.server.match.team_player_count[1], c.team < 2 ? 1 : 0);
    }
}

TEST(ShortPlayerData, IgnoredFromAPlayerOnATeam) {
    TestServer t;
    Player& p = t.add_player({.id = 0, .state = STATE_READY, .team = 1});
    // Asks for team 0 and weapon 2, so a handler that obeyed would visibly move the player off
    // team 1.
    t.deliver(on_short_player_data, p, std::vector<uint8_t>{10, 0, 0, 2});
    EXPECT_EQ(p.team, 1u);
    EXPECT_EQ(p.state, STATE_READY);
}

// ---------------------------------------------------------------------------

TEST(ChangeTeam, MovesTheCountsAndWaitsForRespawn) {
    TestServer t;
    Player& p = t.add_player({.id = 2, .state = STATE_READY, .team = 0});
    t.take_log();
    t.deliver(on_change_team, p, pkt::ChangeTeam{2, 1});
    EXPECT_EQ(p.team, 1u);
    EXPECT_EQ(p.state, STATE_WAITING_RESPAWN);
    EXPECT_EQ(t.server.match.team_player_count, (std::array<uint8_t, 2>{0, 1}));

    // The same team again is honoured; a wrong id is reported, not obeyed.
    t.deliver(on_change_team, p, pkt::ChangeTeam{5, 1});
    EXPECT_EQ(t.server.match.team_player_count, (std::array<uint8_t, 2>{0, 1}));
    EXPECT_NE(t.take_log().find("WARNING: Assigned ID: 2 doesnt match sent ID: 5 in change team packet"),
              std::string::npos);

    // Team 40 is invalid, so the player becomes a spectator: team 1 loses its count and no team
    // gains one.
    t.deliver(on_change_team, p, pkt::ChangeTeam{2, 40});
    EXPECT_EQ(p.team, TEAM_SPECTATOR);
    EXPECT_EQ(t.server.match.team_player_count, (std::array<uint8_t, 2>{0, 0}));
    EXPECT_NE(t.take_log().find("sent invalid team. Switching them to Spectator"), std::string::npos);

    // Out of a spectator seat, nothing is taken away.
    t.deliver(on_change_team, p, pkt::ChangeTeam{2, 0});
    EXPECT_EQ(t.server.match.team_player_count, (std::array<uint8_t, 2>{1, 0}));
}

TEST(ChangeTeam, DeadPlayerKeepsWaiting) {
    TestServer t;
    Player& p = t.add_player({.id = 0, .state = STATE_WAITING_RESPAWN, .team = 1});
    p.alive = 0;
    // An arbitrary mark; a handler that killed the player a second time would be likely to
    // overwrite it.
    p.death_time = 77;
    t.deliver(on_change_team, p, pkt::ChangeTeam{0, 0});
    EXPECT_EQ(p.team, 0u);
    EXPECT_EQ(p.state, STATE_WAITING_RESPAWN);
    EXPECT_EQ(p.death_time, 77);
    EXPECT_TRUE(t.sent_to(0, pkt::ID_KILL_ACTION).empty());
}

TEST(ChangeTeam, DuringTheMapTransferKeepsTheJoinSequence) {
    for (uint32_t state : {STATE_CONNECTED, STATE_MAP_SENDING, STATE_MAP_SENT, STATE_GAME_STATE_SENT}) {
        SCOPED_TRACE(state);
        TestServer t;
        // An onlooker in the game, who would receive the kill if one were sent.
        t.add_player({.id = 1, .state = STATE_READY, .team = 0});
        Player& p = t.add_player({.id = 0, .state = state, .team = TEAM_SPECTATOR});
        p.alive = 1;  // left over from the life before a world reset
        t.deliver(on_change_team, p, pkt::ChangeTeam{0, 1});
        EXPECT_EQ(p.team, 1u);
        // Only the last of the four states leads to a kill and a wait for respawn. The three
        // earlier ones must stay as they are, or the join sequence would be cut short.
        const bool has_map = state == STATE_GAME_STATE_SENT;
        EXPECT_EQ(p.state, has_map ? uint32_t(STATE_WAITING_RESPAWN) : state);
        EXPECT_EQ(t.sent_to(1, pkt::ID_KILL_ACTION).size(), has_map ? 1u : 0u);
    }
}

// The carrier drops the intel it holds, whatever team it goes to, and
// nobody else's carry is touched.
TEST(ChangeTeam, CarrierDropsTheIntelItHolds) {
    // The loop needs one element type for the list, hence the cast of 1 to uint8_t.
    for (uint8_t to : {uint8_t(1), TEAM_SPECTATOR}) {
        SCOPED_TRACE(int(to));
        TestServer t;
        // The fractions and the height are chosen to differ from the drop point, which is expected
        // at {10, 20, 0}.
        Player& carrier = t.add_player({.id = 2, .state = STATE_READY, .team = 0, .position = {10.5f, 20.5f, 30}});
        Player& other = t.add_player({.id = 5, .state = STATE_READY, .team = 1});
        carrier.has_intel = 1;
        other.has_intel = 1;
        // The two arrays are indexed differently: intel_held by the team that owns the intel,
        // intel_holder by the team of the carrier. Player 2 of team 0 therefore holds intel 1 and
        // is recorded in intel_holder[0].
        t.server.match.intel_held = {1, 1};
        t.server.match.intel_holder = {2, 5};
        t.deliver(on_change_team, carrier, pkt::ChangeTeam{2, to});

        EXPECT_EQ(carrier.has_intel, 0);
        EXPECT_EQ(t.server.match.intel_held[1], 0);  // the intel of team 1, which team 0 carried
        // 32 lies just past the player ids 0 to 31 and stands for no holder.
        EXPECT_EQ(t.server.match.intel_holder[0], 32);
        EXPECT_EQ(t.server.match.intel_position[1], (Vector3f{10, 20, 0}));
        EXPECT_EQ(t.server.match.intel_held[0], 1);
        EXPECT_EQ(t.server.match.intel_holder[1], 5);
        EXPECT_EQ(other.has_intel, 1);
        EXPECT_EQ(carrier.team, uint32_t(to));
        EXPECT_EQ(carrier.state, STATE_WAITING_RESPAWN);

        // The kill first, then the drop.
        auto to_other = t.sent_to(5);
        ASSERT_EQ(to_other.size(), 2u);
        EXPECT_EQ(to_other[0].id(), pkt::ID_KILL_ACTION);
        EXPECT_EQ(to_other[1].id(), pkt::ID_INTEL_DROP);
        EXPECT_EQ(decode_packet<pkt::IntelDrop>(to_other[1].bytes).player_id, 2);
    }
}

// ---------------------------------------------------------------------------

TEST(VersionResponse, RefusesSomeClientVersions) {
    struct Case {
        char client;
        uint8_t major, minor, revision;
        bool refused;
    };
    // 'o' passes with 0.1.3 and 0.1.5 but not with 0.1.4 or another major number, and 'B' passes
    // with 0.1.5 but not 0.1.3. Other letters are not held to a version, and case matters: 'O'
    // with 0.0.0 passes.
    const Case cases[] = {
        {'o', 0, 1, 3, false}, {'o', 0, 1, 5, false}, {'o', 0, 1, 4, true},  {'o', 1, 1, 3, true},
        {'B', 0, 1, 5, false}, {'B', 0, 1, 3, true},  {'a', 9, 9, 9, false}, {'O', 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        TestServer t;
        Player& p = t.add_player({.id = 1, .state = STATE_MAP_SENT, .team = TEAM_SPECTATOR});
        pkt::VersionResponse r;
        r.client_id = uint8_t(c.client);
        r.major = c.major;
        r.minor = c.minor;
        r.revision = c.revision;
        r.os.value = "Linux";
        t.deliver(on_version_response, p, r);
        // The reported values are stored even when the client is refused.
        EXPECT_EQ(p.client_id, c.client);
        EXPECT_EQ(p.client_version_major, c.major);
        EXPECT_EQ(p.client_version_minor, c.minor);
        EXPECT_EQ(p.client_version_revision, c.revision);
        EXPECT_EQ(p.client_os, "Linux");
        if (c.refused) {
            // ASSERT, because the next lines index the first disconnect.
            ASSERT_EQ(t.capture->disconnects.size(), 1u) << c.client << int(c.revision);
            EXPECT_EQ(t.capture->disconnects[0].peer, t.peer(1));
            EXPECT_EQ(t.capture->disconnects[0].reason, uint32_t(REASON_KICKED));
            EXPECT_FALSE(t.capture->disconnects[0].immediate);
        } else {
            EXPECT_TRUE(t.capture->disconnects.empty()) << c.client << int(c.revision);
        }
    }
}

TEST(VersionResponse, SystemDescription) {
    struct Case {
        std::vector<uint8_t> bytes;
        std::string os;
        int revision;
    };
    std::vector<uint8_t> head{34, 'a', 1, 2, 3};
    // Works on a copy of head, so the rows do not build on one another.
    auto with = [&](std::string tail) {
        std::vector<uint8_t> b = head;
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    // A description of 254 bytes is kept whole, and one of 255 becomes "Unknown" instead of being
    // cut. Text stops at a zero byte, and version bytes that are absent read as zero.
    const Case cases[] = {
        {head, "", 3},
        {with(std::string(254, 'x')), std::string(254, 'x'), 3},
        {with(std::string(255, 'x')), "Unknown", 3},
        {with(std::string("Win\0junk", 8)), "Win", 3},
        {{34, 'a', 1}, "", 0},
    };
    for (const Case& c : cases) {
        TestServer t;
        Player& p = t.add_player({.id = 0, .state = STATE_MAP_SENT, .team = TEAM_SPECTATOR});
        // Shows that an empty description replaces the old value.
        p.client_os = "before";
        t.deliver(on_version_response, p, c.bytes);
        EXPECT_EQ(p.client_os, c.os);
        EXPECT_EQ(p.client_version_revision, c.revision);
    }
}

TEST_F(JoinRequest, WeaponDefaultsForKnownWeaponsOnly) {
    Player& p = waiting(0);
    join(p, "Smg", 0, 1);
    EXPECT_EQ(p.clip_size, 30u);
    EXPECT_EQ(p.clip_ammo, 30);
    EXPECT_EQ(p.reserve_size, 120u);
    EXPECT_EQ(p.reserve_ammo, 120);

    // Weapon 9 has no defaults. The marks 4 and 5 show that the join leaves the ammunition alone
    // in that case.
    Player& q = waiting(1);
    q.clip_ammo = 4;
    q.reserve_ammo = 5;
    join(q, "Odd", 0, 9);
    EXPECT_EQ(q.weapon, 9u);  // stored as sent
    EXPECT_EQ(q.clip_ammo, 4);
    EXPECT_EQ(q.reserve_ammo, 5);
}
