// The control socket on disk and on the wire, with a test server behind it:
// how it is made and removed, what is never touched, and clients that are
// slow, too many or send too much.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "command_replies.h"
#include "commands/registry.h"
#include "control/listener.h"
#include "fixture.h"
#include "scratch_dir.h"

namespace {

constexpr const char* NOT_A_SOCKET = "something that is not a socket is there (left as it is)";
constexpr const char* SERVER_REPLY = "> You are playing on Tessark server. Version Beta 2.0 Compiled on ";

sockaddr_un address_of(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), std::min(path.size() + 1, sizeof address.sun_path - 1));
    return address;
}

// A connected client socket; -1 when nobody listens.
class ClientSocket {
  public:
    explicit ClientSocket(const std::string& path) : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const sockaddr_un address = address_of(path);
        if (fd_ >= 0 && connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~ClientSocket() {
        if (fd_ >= 0) close(fd_);
    }
    ClientSocket(const ClientSocket&) = delete;
    ClientSocket& operator=(const ClientSocket&) = delete;
    bool connected() const { return fd_ >= 0; }
    bool send_text(const std::string& text) {
        return fd_ >= 0 && ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
    }
    void end_sending() { shutdown(fd_, SHUT_WR); }
    // Everything until the server closes (bounded, should it never).
    std::string answer() {
        std::string got;
        for (int i = 0; i < 200; ++i) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buffer[8192];
            const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, size_t(n));
        }
        return got;
    }

  private:
    int fd_;
};

std::string converse(const std::string& path, const std::string& request) {
    ClientSocket client(path);
    if (!client.connected() || !client.send_text(request)) return "(no connection)";
    return client.answer();
}

// A socket node left at the path, as a crashed server leaves it.
void leave_stale_socket(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = address_of(path);
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    close(fd);
}

class ControlListenerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        build_command_registry(t.server);
        path = dir.file("tessark.sock");
    }
    std::string warnings() {
        std::string out;
        for (const std::string& line : split_lines(t.take_log()))
            if (line.find("WARNING: ") != std::string::npos) out += line.substr(timestamp_length(line));
        return out;
    }

    TestServer t;
    ScratchDir dir;
    std::string path;
};

}  // namespace

TEST_F(ControlListenerTest, MadeForThisUserOnlyServedAndRemovedAtTheStop) {
    ControlListener listener(t.server, path);
    ASSERT_TRUE(listener.listening()) << t.take_log();
    struct stat made {};
    ASSERT_EQ(lstat(path.c_str(), &made), 0);
    EXPECT_TRUE(S_ISSOCK(made.st_mode));
    EXPECT_EQ(made.st_mode & 07777, 0600u);
    EXPECT_EQ(made.st_uid, geteuid());

    EXPECT_EQ(converse(path, "/server\n").rfind(SERVER_REPLY, 0), 0u);
    // The client's end of sending ends its line as well.
    ClientSocket unterminated(path);
    ASSERT_TRUE(unterminated.send_text("/nosuch"));
    unterminated.end_sending();
    EXPECT_EQ(unterminated.answer(), "> Unknown command: /nosuch\n= unknown\n");
    // Only the first line of a connection is run.
    EXPECT_EQ(converse(path, "/nosuch\n/server\n"), "> Unknown command: /nosuch\n= unknown\n");

    listener.stop();
    EXPECT_NE(lstat(path.c_str(), &made), 0) << "removed at the stop";
    EXPECT_EQ(warnings(), "");
}

TEST_F(ControlListenerTest, ASocketLeftByACrashIsReplacedAndNothingElseIsTouched) {
    leave_stale_socket(path);
    {
        ControlListener listener(t.server, path);
        ASSERT_TRUE(listener.listening()) << t.take_log();
        EXPECT_EQ(converse(path, "/server\n").rfind(SERVER_REPLY, 0), 0u);
    }
    EXPECT_EQ(warnings(), "");

    const std::string target = dir.file("precious");
    write_text(target, "keep me");
    struct Case {
        const char* what;
        void (*make)(const std::string& path, const std::string& target);
    };
    const Case cases[] = {
        {"a file", [](const std::string& p, const std::string&) { write_text(p, "not a socket"); }},
        {"a link", [](const std::string& p, const std::string& to) { ASSERT_EQ(symlink(to.c_str(), p.c_str()), 0); }},
        {"a folder", [](const std::string& p, const std::string&) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make(path, target);
        struct stat before {};
        ASSERT_EQ(lstat(path.c_str(), &before), 0);
        {
            ControlListener listener(t.server, path);
            EXPECT_FALSE(listener.listening());
        }
        EXPECT_EQ(warnings(), "\e[0;33mWARNING: No control socket at " + path + ": " + NOT_A_SOCKET + "\e[0;37m\n");
        struct stat after {};
        ASSERT_EQ(lstat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(read_text(target), "keep me");
        if (S_ISDIR(after.st_mode))
            rmdir(path.c_str());
        else
            unlink(path.c_str());
    }
}

TEST_F(ControlListenerTest, ASecondServerLeavesTheFirstOnesSocketAlone) {
    ControlListener first(t.server, path);
    ASSERT_TRUE(first.listening());
    {
        ControlListener second(t.server, path);
        EXPECT_FALSE(second.listening());
    }
    EXPECT_EQ(warnings(), "\e[0;33mWARNING: No control socket at " + path + ": another server answers there\e[0;37m\n");
    EXPECT_EQ(converse(path, "/server\n").rfind(SERVER_REPLY, 0), 0u);

    // What took the socket's place meanwhile is not the first one's to remove either.
    ASSERT_EQ(unlink(path.c_str()), 0);
    leave_stale_socket(path);
    struct stat other {};
    ASSERT_EQ(lstat(path.c_str(), &other), 0);
    first.stop();
    struct stat after {};
    ASSERT_EQ(lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, other.st_ino);
}

TEST_F(ControlListenerTest, IdleOrPartialClientsNeitherHoldUpOthersNorOverflowIt) {
    ControlListener listener(t.server, path);
    ASSERT_TRUE(listener.listening());

    // A line that comes in pieces waits, while a whole one is answered.
    ClientSocket partial(path);
    ASSERT_TRUE(partial.send_text("/ser"));
    EXPECT_EQ(converse(path, "/server\n").rfind(SERVER_REPLY, 0), 0u);
    ASSERT_TRUE(partial.send_text("ver\n"));
    EXPECT_EQ(partial.answer().rfind(SERVER_REPLY, 0), 0u);

    // Four clients at most; the fifth is told and closed.
    std::vector<std::unique_ptr<ClientSocket>> idle;
    for (size_t i = 0; i < CONTROL_CONNECTIONS_MAX; ++i) {
        idle.push_back(std::make_unique<ClientSocket>(path));
        ASSERT_TRUE(idle.back()->connected());
        ASSERT_TRUE(idle.back()->send_text("/"));  // seen by the server before the next one connects
    }
    EXPECT_EQ(converse(path, "/server\n"), "= error busy\n");
    // A client that leaves frees its place.
    idle.front()->end_sending();
    EXPECT_EQ(idle.front()->answer(), "> Unknown command: /\n= unknown\n");
    EXPECT_EQ(converse(path, "/server\n").rfind(SERVER_REPLY, 0), 0u);
    idle.clear();

    // The longest line fits in its bound with its newline; one byte more does not.
    const std::string longest = "/" + std::string(CONTROL_LINE_MAX - 2, 'x');
    EXPECT_EQ(converse(path, longest + "\n"), "> Unknown command: /" + std::string(999, 'x') + "\n= unknown\n");
    EXPECT_EQ(converse(path, longest + "x\n"), "= error line too long\n");
    EXPECT_EQ(converse(path, std::string(64 * 1024, 'y')), "= error line too long\n");
}
