// /login and /logout through the parser with the real registry.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "command_replies.h"
#include "commands/parser.h"
#include "commands/registry.h"
#include "fixture.h"
#include "game/player_reset.h"
#include "run/connection.h"
#include "world/map.h"
#include "world/world.h"

namespace {

namespace fs = std::filesystem;

// Permissions are a set of bits, one for each role, with the ROLE_ value as the bit's position.
// Tests can therefore compare the whole set and notice a role granted by mistake.
constexpr uint64_t TRUSTED = 1u << ROLE_TRUSTED;
constexpr uint64_t MODERATOR = 1u << ROLE_MODERATOR;
constexpr uint64_t ADMIN = 1u << ROLE_ADMIN;
constexpr uint64_t MANAGER = 1u << ROLE_MANAGER;

// Sets up a server with the real command registry and one player, Ann. Googletest builds a new
// fixture for each test, so passwords and permissions changed in one do not reach the next.
class Roles : public ::testing::Test {
  protected:
    void SetUp() override {
        build_command_registry(t.server);
        // The passwords all differ, so one role's password tried on another is noticed. This one
        // has a space and must be quoted on a command line.
        t.server.config.manager_password = "the boss";
        t.server.config.admin_password = "Secret";
        t.server.config.moderator_password = "mpass";
        t.server.config.guard_password = "";
        t.server.config.trusted_password = "tpass";
        ann = &t.add_player({.id = 0, .name = "Ann"});
        fill_roles(t.server, *ann);
        // Discards what the setup logged, so that later reads of the log hold only what a command
        // wrote.
        t.take_log();
    }
    // Runs a line as Ann; the system messages she received.
    std::vector<std::string> as_ann(const std::string& line) {
        // Clears earlier packets first, so the result holds the replies to this line alone.
        t.clear_sent();
        run_command_line(t.server, ann, line, false);
        return system_texts(t, 0);
    }
    using Texts = std::vector<std::string>;

    TestServer t;
    // Points into the server's player list. It must be fetched again whenever that list is emptied
    // or the player reconnects.
    Player* ann = nullptr;
};

}  // namespace

TEST_F(Roles, LoginGrantsTheNamedRoleOnlyForItsPassword) {
    // `before` and `after` are whole permission sets, so a refused login is also shown to leave
    // the roles as they were.
    struct Case {
        uint64_t before;
        const char* line;
        const char* reply;
        uint64_t after;
    };
    // Role names match in any case, passwords only exactly. Unquoted, "the boss" counts as two
    // arguments and fails on the number before any password is compared. The last row has a wrong
    // password yet gets "already logged in": that check comes before the password's.
    const Case cases[] = {
        {0, "/login admin Secret", "You logged in as admin", ADMIN},
        {0, "/login ADMIN Secret", "You logged in as admin", ADMIN},
        {0, "/login admin secret", "Wrong password", 0},
        {0, "/login admin Secre", "Wrong password", 0},
        {0, "/login admin SecretX", "Wrong password", 0},
        {0, "/login admin tpass", "Wrong password", 0},  // another role's password
        {0, "/login mod mpass", "You logged in as mod", MODERATOR},
        {0, "/login MoD mpass", "You logged in as mod", MODERATOR},
        {0, "/login moderator mpass", "Invalid role", 0},
        {0, "/login owner Secret", "Invalid role", 0},
        {0, "/login guard anything", "Wrong password", 0},  // an empty password locks the role
        {0, "/login guard \"\"", "Incorrect number of arguments to login", 0},
        {0, "/login trusted tpass", "You logged in as trusted", TRUSTED},
        {0, "/login manager \"the boss\"", "You logged in as manager", MANAGER},
        {0, "/login manager the boss", "Incorrect number of arguments to login", 0},
        {0, "/login admin", "Incorrect number of arguments to login", 0},
        {0, "/login", "Incorrect number of arguments to login", 0},
        {TRUSTED, "/login admin Secret", "You are already logged in", TRUSTED},
        {ADMIN, "/login admin wrong", "You are already logged in", ADMIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Each case with no failed guesses before it: how many are allowed is tested apart.
        t.server.logins = LoginLimits();
        ann->permissions = c.before;
        // Compares the full list, so exactly one message may be sent.
        EXPECT_EQ(as_ann(c.line), Texts{c.reply});
        EXPECT_EQ(ann->permissions, c.after);
        // Nothing about a login, good or bad, is written on the console.
        EXPECT_EQ(t.take_log(), "");
    }
}

TEST_F(Roles, AnEmptyConfiguredPasswordIsNotMatchedByAnEmptyGuess) {
    // The parser drops an empty token, so the empty guess can only reach the
    // comparison when the handler is called directly.
    CommandCall call;
    call.player = ann;
    // The count includes the command's own name in argv[0], so 3 stands for a role and a password.
    // argv[2] is not assigned: it is the empty guess.
    call.argc = 3;
    call.argv[0] = "/login";
    call.argv[1] = "guard";
    t.server.commands.at("/login").handler(t.server, call);
    EXPECT_EQ(system_texts(t, 0), Texts{"Wrong password"});
    EXPECT_EQ(ann->permissions, 0u);
}

TEST_F(Roles, LogoutDropsEveryRoleAndNeedsOne) {
    // Without a role, /logout is refused by the permission check.
    EXPECT_EQ(as_ann("/logout"), Texts{"You do not have permissions to use this command"});
    ann->permissions = TRUSTED;
    // Any role held bars a login, even to another role, so changing roles takes a logout first.
    EXPECT_EQ(as_ann("/login admin Secret"), Texts{"You are already logged in"});
    // Words after /logout are ignored and not counted as wrong arguments.
    EXPECT_EQ(as_ann("/logout anything at all"), Texts{"You logged out"});
    EXPECT_EQ(ann->permissions, 0u);
    EXPECT_EQ(as_ann("/login admin Secret"), Texts{"You logged in as admin"});
    EXPECT_EQ(ann->permissions, ADMIN);
}

TEST_F(Roles, TheConsoleCannotLogInOrOut) {
    for (const char* line : {"/login admin Secret", "/logout"}) {
        SCOPED_TRACE(line);
        // The console is a call with no player and the last argument true. The reply then goes to
        // the log, and no packet may be sent.
        run_command_line(t.server, nullptr, line, true);
        EXPECT_EQ(info_lines(t.take_log()), Texts{"You cannot use this command from console"});
    }
    EXPECT_TRUE(t.capture->sent.empty());
}

TEST_F(Roles, APasswordIsReadAtLoginNotCopiedEarlier) {
    // Changed after SetUp has built the registry: a password copied at that point would still let
    // the old one in.
    t.server.config.admin_password = "changed";
    EXPECT_EQ(as_ann("/login admin Secret"), Texts{"Wrong password"});
    EXPECT_EQ(as_ann("/login admin changed"), Texts{"You logged in as admin"});
}

TEST_F(Roles, KeptAcrossAWorldResetLostOnReconnecting) {
    // A small map to reset into, in a folder removed however the test ends.
    struct TempDir {
        // Removal goes through the error_code overload, so a failure does not throw out of the
        // destructor.
        std::string path;
        ~TempDir() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } temp;
    std::string tmpl = fs::temp_directory_path().string() + "/tessark-roles-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so it needs the string's own writable
    // buffer, and `tmpl` is the real path only after this call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    temp.path = tmpl;
    const std::string& dir = temp.path;
    t.make_flat_map(64, 64, 64, 60);
    const std::vector<uint8_t> vxl = map_write_vxl(t.server.match.map);
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before the reset reads it.
    std::ofstream(dir + "/m.vxl", std::ios::binary).write(reinterpret_cast<const char*>(vxl.data()), vxl.size());
    std::ofstream(dir + "/m.json") << R"({"map_size": [64, 64, 64], "team1_start": [1, 1], "team1_end": [5, 5],
        "team2_start": [10, 10], "team2_end": [15, 15], "fog_color": [1, 2, 3], "author": "Test"})";
    // The entry has no extension, as the map is a pair of files, m.vxl and m.json.
    t.server.config.map_list = {dir + "/m"};
    t.server.bans_path = dir + "/Bans.json";

    // A real connection, so the record is set up as the server does it.
    t.server.players.clear();
    // The counts are kept apart from the list, so they are set to zero along with it. Ann's old
    // record is gone from here until `ann` is fetched again.
    t.server.connected_count = 0;
    t.server.match.team_player_count = {0, 0};
    ENetPeer* peer = t.peer(0);  // the peer whose sends sent_to(0) collects
    // ENet keeps the host in network byte order; 0x7F000001 is 127.0.0.1.
    peer->address.host = ENET_HOST_TO_NET_32(0x7F000001);
    handle_connect(t.server, peer, 3);
    ann = t.server.players.get(0);
    ASSERT_NE(ann, nullptr);
    // Set by hand in place of the joining steps, which this test does not go through.
    ann->state = STATE_READY;
    ASSERT_EQ(as_ann("/login admin Secret"), Texts{"You logged in as admin"});

    ASSERT_EQ(world_reset(t.server, 64, true), WorldResetOutcome::Ready);
    // The reset must keep the same record, not build a new one, so `ann` stays valid for the
    // checks that follow.
    ASSERT_EQ(t.server.players.get(0), ann);
    EXPECT_EQ(ann->permissions, ADMIN);
    EXPECT_EQ(as_ann("/login admin Secret"), Texts{"You are already logged in"});

    ASSERT_TRUE(handle_disconnect(t.server, peer));
    // The same peer comes back and gets id 0 again, so a role left behind in the slot would show
    // up here.
    handle_connect(t.server, peer, 3);
    ann = t.server.players.get(0);
    ASSERT_NE(ann, nullptr);
    EXPECT_EQ(ann->permissions, 0u);
    EXPECT_EQ(as_ann("/logout"), Texts{"You do not have permissions to use this command"});
    // The new connection may take a different role, so the earlier admin login does not bar it.
    EXPECT_EQ(as_ann("/login mod mpass"), Texts{"You logged in as mod"});
}
