// The first config.json of a newcomer (scripts/new-config.sh, which the run
// command calls on first start): staff passwords nobody else knows.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "scratch_dir.h"
#include "server_process.h"
#include "test_client.h"

using namespace std::chrono_literals;

namespace {

// Five keys in all, and the counts below lean on that: one run must yield 5 different passwords,
// two runs 10. A key added here changes both numbers.
const char* const PASSWORD_KEYS[] = {"manager_password", "admin_password", "moderator_password", "guard_password",
                                     "trusted_password"};

// The status stays -1 when a pipe or bash could not be had, when the script ran out of time and
// when a signal ended it, so comparing it with 0 catches all of these.
struct ScriptRun {
    int status = -1;  // exit status, or -1 when it did not end in time
    std::string out, err;
};

// Runs scripts/new-config.sh for dest, its output captured, for 30 s at most.
ScriptRun new_config(const std::string& dest) {
    ScriptRun run;
    int out[2], err[2];
    // Close-on-exec keeps the raw pipe ends out of bash. The copies that dup2 puts on its standard
    // output and error lose that flag, so they are what the script writes to.
    if (pipe2(out, O_CLOEXEC) != 0) return run;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]), close(out[1]);
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::string script = std::string(TESSARK_SOURCE_DIR) + "/scripts/new-config.sh";
    std::string bash = "bash";
    char* argv[] = {bash.data(), script.data(), const_cast<char*>(dest.c_str()), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "bash", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up its write ends before reading. While it held them the pipes would never
    // report their end, and the loop below would run until the deadline.
    close(out[1]);
    close(err[1]);
    if (spawned == 0) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        std::string* sinks[2] = {&run.out, &run.err};
        int open_streams = 2;
        while (open_streams > 0 && std::chrono::steady_clock::now() < deadline) {
            // Waiting 100 ms at a time lets the loop look at the deadline again even when the
            // script prints nothing.
            if (poll(fds, 2, 100) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                // When the writer has gone and nothing is left to read, poll may report POLLHUP
                // without POLLIN. Reading then returns 0, which is how the stream gets counted as
                // closed.
                if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
                char buf[4096];
                ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    sinks[i]->append(buf, size_t(n));
                } else {
                    fds[i].fd = -1;  // poll skips it from now on
                    --open_streams;
                }
            }
        }
        // A script that still holds a stream open at the deadline is killed, so that waitpid
        // returns. The test of open_streams on the line after next then keeps the status at -1.
        if (open_streams > 0) kill(pid, SIGKILL);
        int status = 0;
        if (waitpid(pid, &status, 0) == pid && WIFEXITED(status) && open_streams == 0) run.status = WEXITSTATUS(status);
    }
    close(out[0]);
    close(err[0]);
    return run;
}

// Exceptions are off: text that is not JSON gives a discarded value, which fails the is_object
// check of the caller instead of throwing.
nlohmann::ordered_json read_json(const std::string& path) {
    return nlohmann::ordered_json::parse(read_text(path), nullptr, false);
}

}  // namespace

TEST(NewConfig, GivesEachRoleItsOwnRandomPasswordInAFileOnlyItsOwnerReads) {
    // What the repository holds opens no role: an empty password locks it.
    const nlohmann::ordered_json sample = read_json(std::string(TESSARK_SOURCE_DIR) + "/scripts/sample-config.json");
    // The fallback differs from what is expected, so a key absent from the sample fails as well.
    for (const char* key : PASSWORD_KEYS) EXPECT_EQ(sample.value(key, "missing"), "") << key;

    // Two folders, because the second run must not meet the file written by the first.
    ScratchDir first, second;
    const std::string path = first.file("config.json");
    const ScriptRun run = new_config(path);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask keeps the set-id and sticky bits too, so the mode has to be exactly read and write
    // for the owner.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(first.entries(), 1u);  // no temporary file left beside it

    nlohmann::ordered_json config = read_json(path);
    ASSERT_TRUE(config.is_object()) << read_text(path);
    std::set<std::string> passwords;
    for (const char* key : PASSWORD_KEYS) {
        // Indexing a missing key inserts a null, which is no string, so a role left out fails
        // here.
        ASSERT_TRUE(config[key].is_string()) << key;
        const std::string password = config[key];
        EXPECT_GE(password.size(), 16u) << key;
        passwords.insert(password);
        // Where they are is said; what they are is not.
        EXPECT_NE(run.out.find(key), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find(password), std::string::npos) << run.out;
    }
    // A set drops duplicates: two roles sharing one password would leave 4.
    EXPECT_EQ(passwords.size(), 5u);
    EXPECT_NE(run.out.find(path), std::string::npos) << run.out;
    // Everything else is the sample's.
    nlohmann::ordered_json rest = config, sample_rest = sample;
    // The passwords are meant to differ, so they leave both copies before the rest is compared.
    for (const char* key : PASSWORD_KEYS) rest.erase(key), sample_rest.erase(key);
    EXPECT_EQ(rest, sample_rest);

    // Another first start draws other passwords.
    ASSERT_EQ(new_config(second.file("config.json")).status, 0);
    nlohmann::ordered_json other = read_json(second.file("config.json"));
    for (const char* key : PASSWORD_KEYS) passwords.insert(other.value(key, ""));
    // 5 from the first file and 5 from the second. One password drawn again, or keys missing from
    // the second file, would give fewer than 10.
    EXPECT_EQ(passwords.size(), 10u);
}

TEST(NewConfig, NeverReplacesAnExistingConfig) {
    ScratchDir dir;
    const std::string path = dir.file("config.json");
    write_text(path, "{\"map\": [\"mine\"]}\n");
    const ScriptRun run = new_config(path);
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find(path), std::string::npos) << run.err;
    EXPECT_EQ(read_text(path), "{\"map\": [\"mine\"]}\n");
    EXPECT_EQ(dir.entries(), 1u);
}

TEST(NewConfig, AServerOnTheNewFileStartsWithoutWarningsAndLetsStaffLogIn) {
    ScratchDir dir;
    ASSERT_EQ(new_config(dir.file("config.json")).status, 0);
    nlohmann::ordered_json config = read_json(dir.file("config.json"));
    const std::string guard_password = config.value("guard_password", "");
    config.erase("port");  // the harness picks a free one
    ServerProcess server(config);
    server.write_flat_map();
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.wait_for_output("Server started", 20s)) << server.output() << server.errors();
    EXPECT_EQ(server.count_output("WARNING"), 0u) << server.output();

    TestClient client;
    ASSERT_TRUE(client.connect(server.port()));
    TestClient::JoinOptions options;
    options.map_x = options.map_y = options.map_z = 64;
    auto join = client.complete_join(options);
    ASSERT_TRUE(join.ok) << join.error;
    // The sample's welcome lines come before the spawn.
    ASSERT_TRUE(client.wait_for(pkt::ID_CREATE_PLAYER, 5s).has_value());
    // Drops what came before the spawn, or next_system_text could return a welcome line instead of
    // the reply to the login.
    client.clear_received();
    // The closing zero byte is added by hand to become part of the text that is sent.
    ASSERT_TRUE(client.send(pkt::ChatMessage{join.player_id, 0, {"/login guard " + guard_password + '\0'}}));
    EXPECT_EQ(next_system_text(client), "You logged in as guard");

    client.disconnect();
    EXPECT_EQ(server.stop(), 0) << server.errors();
    // Searched after the stop, so that the lines of the login and of the shutdown are covered as
    // well.
    EXPECT_EQ(server.output().find(guard_password), std::string::npos);
}
