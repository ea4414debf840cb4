// tessark-ctl beside a running server: console commands through the control
// socket in service and console mode, /players with a real client, unknown
// words, and the sockets the tool and the server refuse to use.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "control/framing.h"
#include "program_run.h"
#include "protocol/transport.h"
#include "scratch_dir.h"
#include "server_process.h"
#include "test_client.h"

using namespace std::chrono_literals;

namespace {

// The /players test compares this byte for byte and uses its length to find where the first row
// starts, so the widths here and the row patterns in that test have to change together.
constexpr const char* HEADING =
    " ID  Name              Team        Role     Address              Ping  Kills  Connected\n";

// Each word stays an argument of its own, which leaves joining them to the tool. The 20 s limit
// belongs to the harness and only has to be longer than any wait the tool makes itself.
ProgramRun ctl(const std::string& dir, std::vector<std::string> words) {
    std::vector<std::string> argv = {TESSARK_CTL_BIN, "--dir", dir};
    argv.insert(argv.end(), words.begin(), words.end());
    return run_program(argv, 20s);
}

// The arguments and the map have to be in place before start(). A failed ASSERT returns from this
// helper only; the calling test carries on with its next line.
void start_service(ServerProcess& server) {
    server.set_arguments({"--service"});
    server.write_flat_map();
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.wait_for_output("Server started", 20s)) << server.output() << server.errors();
    // Until a handler is installed, SIGTERM ends a process at once by default, and stop_service
    // would then not see exit status 0.
    ASSERT_TRUE(server.wait_until_catching(SIGTERM, 10s));
}

// EXPECT rather than ASSERT, so that the checks a test makes after the stop still run and report.
void stop_service(ServerProcess& server) {
    server.send_signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(10s), 0) << server.output() << server.errors();
}

// lstat looks at the path itself: a symbolic link counts as existing even when its target does
// not. Every lstat failure reads as absent.
bool exists(const std::string& path) {
    struct stat s {};
    return lstat(path.c_str(), &s) == 0;
}

// The next system message the client receives.
// A socket some other program listens on, at a mode of the test's choosing.
class PlantedSocket {
  public:
    // The constructor reports failure only through ok(), which a test has to check before it
    // relies on the socket. The path and its closing NUL must fit in sun_path, since the copy
    // takes its length from the path.
    PlantedSocket(const std::string& path, mode_t mode) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        // The order matters: bind creates the file with a mode that depends on the umask, chmod
        // then sets the wanted one, and only listen lets anyone connect. No connection can
        // therefore arrive under a different mode.
        ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
              chmod(path.c_str(), mode) == 0 && listen(fd_, 4) == 0;
    }
    // Closing a Unix socket leaves its file behind. Without the unlink, the next PlantedSocket at
    // the same path would fail to bind with "address in use".
    ~PlantedSocket() {
        if (fd_ >= 0) close(fd_);
        unlink(path_.c_str());
    }
    bool ok() const { return ok_; }
    // Whether anyone connected (the connection waits, unaccepted, in the backlog).
    bool was_called() const {
        // A listening socket polls readable while a connection is waiting. The zero timeout makes
        // this a look at the present state, so it is asked after the tool has exited.
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, 0) > 0;
    }

  private:
    std::string path_;
    int fd_ = -1;
    bool ok_ = false;
};

}  // namespace

// The steps build on each other: the empty list needs a server without players, the row and the
// chat need the client joined, and the ban comes after them because it disconnects that client.
TEST(ControlE2E, ServiceModeRunsCommandsListsPlayersAndRefusesUnknownWords) {
    ServerProcess server;
    start_service(server);
    const std::string socket_path = server.dir() + "/tessark.sock";
    struct stat made {};
    ASSERT_EQ(lstat(socket_path.c_str(), &made), 0);
    EXPECT_TRUE(S_ISSOCK(made.st_mode));
    // The mask drops the file type and keeps the permission, set-id and sticky bits, so an extra
    // bit of any of these kinds fails the check too.
    EXPECT_EQ(made.st_mode & 07777, 0600u);

    ProgramRun empty = ctl(server.dir(), {"/players"});
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(empty.out, "No players connected\n");
    EXPECT_EQ(empty.err, "");

    TestClient client;
    ASSERT_TRUE(client.connect(server.port()));
    TestClient::JoinOptions options;
    options.map_x = options.map_y = options.map_z = 64;
    options.name = "Watcher";
    auto join = client.complete_join(options);
    ASSERT_TRUE(join.ok) << join.error;
    ASSERT_TRUE(client.wait_for(pkt::ID_CREATE_PLAYER, 5s).has_value());  // the name is taken by now

    ProgramRun players = ctl(server.dir(), {"/players"});
    ASSERT_EQ(players.status, 0) << players.err;
    // The min keeps substr from throwing when the output is shorter than the heading; the row is
    // then empty and the checks below print what really came.
    const std::string row = players.out.substr(std::min(players.out.size(), std::strlen(HEADING)));
    EXPECT_EQ(players.out.substr(0, std::strlen(HEADING)), HEADING) << players.out;
    const std::string id = std::to_string(join.player_id);
    // The id is right-aligned in three columns, so id 0 gives "  0". Two spaces follow, then the
    // name padded to 16 and two more spaces: "Watcher" has 7 letters and so 11 spaces after it.
    // rfind from position 0 matches only at the start of the row.
    EXPECT_EQ(row.rfind(std::string(3 - id.size(), ' ') + id + "  Watcher           ", 0), 0u) << players.out;
    // The dash is the role column of a player who has not logged in to any role. The team column
    // before it is not checked.
    EXPECT_NE(row.find("  -        127.0.0.1   "), std::string::npos) << players.out;
    // Two newlines are the heading and exactly one player, with the last line ended as well.
    EXPECT_EQ(std::count(players.out.begin(), players.out.end(), '\n'), 2) << players.out;

    // The words are joined into one line; the reply reaches the player.
    ProgramRun say = ctl(server.dir(), {"/say", "hello", "from", "the", "service"});
    EXPECT_EQ(say.status, 0) << say.err;
    EXPECT_EQ(say.out, "");
    EXPECT_EQ(next_system_text(client), "hello from the service");

    ProgramRun ban = ctl(server.dir(), {"/pban", "#" + id, "watching"});
    EXPECT_EQ(ban.status, 0) << ban.err;
    EXPECT_EQ(ban.out, "IP 127.0.0.1 has been permanently banned\n");
    EXPECT_EQ(client.wait_disconnect(5s), REASON_BANNED);
    // With exceptions off, malformed text gives a discarded value, and a missing file gives null
    // through the fallback. Neither is an object, so the ASSERT stops the test before the lookups,
    // which need the keys to exist.
    const auto bans = nlohmann::json::parse(server.read_file("Bans.json").value_or("null"), nullptr, false);
    ASSERT_TRUE(bans.is_object()) << server.read_file("Bans.json").value_or("(none)");
    EXPECT_EQ(bans["Bans"][0]["IP"], "127.0.0.1");
    EXPECT_EQ(bans["Bans"][0]["Reason"], "watching");

    // Status 1 tells an unknown command from a wrong command line (2) and an unusable socket (3).
    // The answer goes to the error stream and names the first word only.
    ProgramRun unknown = ctl(server.dir(), {"/frobnicate", "now"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err, "Unknown command: /frobnicate\n");

    // Each command is logged; its replies went to the tool, not to the log.
    const std::string out = server.output();
    // The text of /say is logged with it, while the newline right after /frobnicate shows that the
    // extra word "now" is not.
    for (const char* logged : {"INFO: Control socket command: /players\n", "INFO: Control socket command: /say hello",
                               "INFO: Control socket command: /pban #", "INFO: Control socket command: /frobnicate\n"})
        EXPECT_NE(out.find(logged), std::string::npos) << logged << "\n" << out;
    // A reply to a command typed at the console is logged with "INFO: " in front, so that form
    // must be missing here.
    EXPECT_EQ(out.find("INFO: No players connected"), std::string::npos) << out;
    EXPECT_EQ(out.find("INFO: Unknown command"), std::string::npos) << out;

    stop_service(server);
    EXPECT_FALSE(exists(socket_path)) << "removed at the orderly stop";
    EXPECT_EQ(server.errors(), "");
}

TEST(ControlE2E, TheConsoleModeServesItTooAndNamesUnknownWordsTypedThere) {
    ServerProcess server;  // the console reads the held-open pipe
    server.write_flat_map();
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.wait_for_output("Server started", 20s)) << server.output() << server.errors();

    ProgramRun run = ctl(server.dir(), {"/server"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.rfind("You are playing on Tessark server. Version ", 0), 0u) << run.out;

    // The capital F shows that the answer names the word in lower case.
    ASSERT_TRUE(server.send_input("/Frobnicate now\n"));
    EXPECT_TRUE(server.wait_for_output("INFO: Unknown command: /frobnicate\n", 10s)) << server.output();
    EXPECT_EQ(server.stop(), 0) << server.errors();
    EXPECT_FALSE(exists(server.dir() + "/tessark.sock"));
}

// /reloadconfig through tessark-ctl answers with the outcome, which the log
// keeps too; typed at the console it is in the log once.
TEST(ControlE2E, ReloadConfigAnswersWithTheOutcomeThroughTheSocketAndAtTheConsole) {
    ServerProcess server;  // the console reads the held-open pipe
    server.write_flat_map();
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.wait_for_output("Server started", 20s)) << server.output() << server.errors();

    nlohmann::ordered_json config = ServerProcess::minimal_config();
    // The answer below is compared whole and lists two settings, so the port is written with the
    // value already in use.
    config["port"] = server.port();
    config["admin_password"] = "Fresh-7";
    // One setting of each kind: the password takes effect at once, the other only after a restart,
    // so both lists of the answer are filled.
    config["compress_datagrams"] = 0;
    server.write_file("config.json", config.dump());
    ProgramRun good = ctl(server.dir(), {"/reloadconfig"});
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_EQ(good.out,
              "Settings reloaded from config.json\n"
              "Changed now: admin_password\n"
              "Changed, waiting for a restart: compress_datagrams\n");
    EXPECT_NE(server.output().find("STATUS: Settings reloaded from config.json"), std::string::npos) << server.output();
    EXPECT_NE(server.output().find("WARNING: Changed, waiting for a restart: compress_datagrams"), std::string::npos);
    // The log may name the changed setting but must not show its value.
    EXPECT_EQ(server.output().find("Fresh-7"), std::string::npos);

    // This is valid JSON of the wrong shape, so it is the check for an object that rejects it, not
    // the parser.
    server.write_file("config.json", "[1, 2]");
    ProgramRun bad = ctl(server.dir(), {"/reloadconfig"});
    // Status 0 means the command was run and answered, even though the reload it asked for was
    // turned down.
    EXPECT_EQ(bad.status, 0) << bad.err;
    EXPECT_EQ(bad.out, "Settings not reloaded: config.json has errors (see the log); the running settings stay\n");
    EXPECT_NE(server.errors().find("ERROR: Config file config.json holds an array, not an object"), std::string::npos)
        << server.errors();

    // The password has to differ from "Fresh-7", which the rejected file left in force, or no
    // change would be reported.
    config["admin_password"] = "Later-8";
    server.write_file("config.json", config.dump());
    ASSERT_TRUE(server.send_input("/reloadconfig\n"));
    ASSERT_TRUE(server.wait_for_output_count("STATUS: Changed now: admin_password", 2, 10s)) << server.output();
    // One line comes from the first reload through the socket and one from the console. The
    // rejected reload reads "Settings not reloaded" and does not count, so a third would mean the
    // console logged its outcome twice.
    EXPECT_EQ(server.count_output("Settings reloaded from config.json"), 2u) << server.output();
    EXPECT_EQ(server.stop(), 0) << server.errors();
}

TEST(ControlE2E, AClientThatSendsNothingHoldsUpNeitherTheGameNorOtherClients) {
    ServerProcess server;
    start_service(server);
    int stuck = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = server.dir() + "/tessark.sock";
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(connect(stuck, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Part of a command on an open connection leaves the server waiting for the rest. MSG_NOSIGNAL
    // turns a closed peer into an error return, where SIGPIPE would end the whole test program.
    ASSERT_EQ(send(stuck, "/pla", 4, MSG_NOSIGNAL), 4);  // and no more

    TestClient client;
    ASSERT_TRUE(client.connect(server.port()));
    TestClient::JoinOptions options;
    options.map_x = options.map_y = options.map_z = 64;
    options.name = "Runner";
    // The join shows that the game still runs, and the /players call after it that the control
    // socket still serves others. The stuck connection stays open until both are done.
    ASSERT_TRUE(client.complete_join(options).ok);
    ProgramRun run = ctl(server.dir(), {"/players"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("  Runner  "), std::string::npos) << run.out;
    close(stuck);
    stop_service(server);
}

TEST(ControlE2E, TheServerReplacesAStaleSocketAndLeavesAnythingElseAlone) {
    {
        ServerProcess server;
        // A bound socket nobody listens on is what a crash leaves.
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = server.dir() + "/tessark.sock";
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        // The file outlives the descriptor, so the server finds a name it cannot bind until it has
        // removed it.
        close(fd);
        start_service(server);
        ProgramRun run = ctl(server.dir(), {"/server"});
        EXPECT_EQ(run.status, 0) << run.err << server.output();
        EXPECT_EQ(server.output().find("No control socket"), std::string::npos) << server.output();
        stop_service(server);
    }
    {
        ServerProcess server;
        server.write_file("tessark.sock", "not a socket");
        start_service(server);
        EXPECT_NE(server.output().find("WARNING: No control socket at tessark.sock: something that is not a socket "
                                       "is there (left as it is)\n"),
                  std::string::npos)
            << server.output();
        ProgramRun run = ctl(server.dir(), {"/server"});
        // The server runs on without a control socket, and the tool turns down the plain file by
        // itself.
        EXPECT_EQ(run.status, 3);
        EXPECT_NE(run.err.find("it is not a socket"), std::string::npos) << run.err;
        stop_service(server);
        // Read after the stop: the removal of the socket at exit must not take a file the server
        // did not make.
        EXPECT_EQ(server.read_file("tessark.sock"), "not a socket");
    }
}

TEST(ControlToolE2E, RefusesASocketOthersCouldHavePlantedOrThatIsNotThere) {
    ScratchDir dir;
    const std::string path = dir.file("tessark.sock");
    const std::string folder = path.substr(0, path.rfind('/'));
    // Each mode gives the group or others at least write permission, which is what Linux asks for
    // to connect. 0620 and 0602 grant nothing else, so a check for read bits alone would miss
    // them.
    for (mode_t mode : {0666, 0660, 0606, 0620, 0602}) {
        // The trace prints the mode in decimal: 0620 shows up as 400.
        SCOPED_TRACE(mode);
        PlantedSocket planted(path, mode);
        ASSERT_TRUE(planted.ok());
        ProgramRun run = ctl(folder, {"/players"});
        EXPECT_EQ(run.status, 3);
        EXPECT_NE(run.err.find("lets other users in (the server makes it 0600)"), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_FALSE(planted.was_called()) << "refused before connecting";
    }
    if (geteuid() == 0) {  // only the superuser can give a socket away
        // Mode 0600 passes the permission check, which leaves the owner as the only reason to
        // refuse.
        PlantedSocket planted(path, 0600);
        ASSERT_TRUE(planted.ok());
        ASSERT_EQ(lchown(path.c_str(), 65534, 65534), 0);
        ProgramRun run = ctl(folder, {"/players"});
        EXPECT_EQ(run.status, 3);
        EXPECT_NE(run.err.find("it belongs to uid 65534, not to you"), std::string::npos) << run.err;
        EXPECT_FALSE(planted.was_called());
    }
    {
        // The sockets planted above removed their files when their scopes ended, so nothing is at
        // the path now.
        ProgramRun run = ctl(folder, {"/players"});
        EXPECT_EQ(run.status, 3);
        EXPECT_NE(run.err.find("no control socket at " + path + " (is the server"), std::string::npos) << run.err;
    }
    // One of this user's own that never answers: the wait is bounded.
    PlantedSocket silent(path, 0600);
    ASSERT_TRUE(silent.ok());
    // The kernel completes the connection from the backlog, so the tool gets through and then
    // waits in vain. Its own 0.3 s has to end the run long before the 20 s of the harness.
    ProgramRun run = run_program({TESSARK_CTL_BIN, "--dir", folder, "--timeout", "0.3", "/players"}, 20s);
    EXPECT_EQ(run.status, 3);
    EXPECT_NE(run.err.find("no complete answer from"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("within 0.3 s"), std::string::npos) << run.err;
    EXPECT_TRUE(silent.was_called());
}

TEST(ControlToolE2E, WrongCommandLinesExitTwoWithTheUsage) {
    // In order: no command, an option without its value, an unknown option, a timeout of zero, one
    // that is no number, a line break inside a word, and a line that is too long. In the last,
    // "/say" and the joining space add 5 bytes to a word already CONTROL_LINE_MAX long.
    const std::vector<std::vector<std::string>> wrong = {
        {},
        {"--dir"},
        {"--bogus", "/players"},
        {"--timeout", "0", "/players"},
        {"--timeout", "soon", "/players"},
        {"/say", "two\nlines"},
        {"/say", std::string(CONTROL_LINE_MAX, 'x')},
    };
    for (const auto& words : wrong) {
        std::vector<std::string> argv = {TESSARK_CTL_BIN};
        argv.insert(argv.end(), words.begin(), words.end());
        ProgramRun run = run_program(argv, 20s);
        EXPECT_EQ(run.status, 2) << (words.empty() ? "(none)" : words[0]) << run.err;
        EXPECT_NE(run.err.find("Usage: tessark-ctl"), std::string::npos);
    }
    // Help that was asked for is a success and goes to standard output; the usage after a mistake
    // goes to the error stream.
    ProgramRun help = run_program({TESSARK_CTL_BIN, "--help"}, 20s);
    EXPECT_EQ(help.status, 0);
    for (const char* option : {"--dir DIR", "--timeout SECONDS", "COMMAND"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
}
