// tessark-ctl: runs one console command in a running server through its
// control socket and prints the replies. The socket must be this user's own
// and closed to everyone else, so that a socket planted by someone else in
// the folder is never talked to.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "control/framing.h"

namespace {

constexpr int EXIT_RAN = 0;
constexpr int EXIT_NOT_RUN = 1;  // the server did not know the command, or refused the line
constexpr int EXIT_USAGE = 2;    // a wrong command line
constexpr int EXIT_NO_TALK = 3;  // no socket, an unsafe one, no complete answer in time
constexpr double DEFAULT_TIMEOUT_S = 10.0;
// More than any command answers; a server that goes on is not believed.
constexpr size_t ANSWER_MAX = 4u << 20;

constexpr const char* USAGE =
    "Usage: tessark-ctl [--dir DIR] [--timeout SECONDS] COMMAND [ARGUMENT...]\n"
    "Runs one console command, e.g. /players or /ban 203.0.113.7, in the server whose run\n"
    "folder is DIR (default: the current folder), through its socket DIR/tessark.sock,\n"
    "and prints its replies. The words are joined with spaces into one line.\n"
    "  --dir DIR          the server's run folder (its --dir)\n"
    "  --timeout SECONDS  how long to wait for the whole answer (default 10)\n"
    "  --help             this text\n"
    "Exit status: 0 the command ran; 1 the server does not know the command or refused\n"
    "the line; 2 a wrong command line; 3 no answer (no server, an unsafe socket, a timeout).\n";

struct Options {
    std::string dir;
    double timeout_s = DEFAULT_TIMEOUT_S;
    std::string line;
    bool help = false;
};

int usage_error(const std::string& message) {
    std::fprintf(stderr, "tessark-ctl: %s\n%s", message.c_str(), USAGE);
    return EXIT_USAGE;
}

int no_talk(const std::string& message) {
    std::fprintf(stderr, "tessark-ctl: %s\n", message.c_str());
    return EXIT_NO_TALK;
}

// nullopt with the reason in error on a wrong command line.
std::optional<Options> parse_arguments(int argc, char** argv, std::string& error) {
    Options options;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg.rfind("--", 0) != 0) break;  // the command's first word
        const size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        if (name == "--help") {
            options.help = true;
            return options;
        }
        if (name != "--dir" && name != "--timeout") {
            error = "unknown option " + arg;
            return std::nullopt;
        }
        std::string value;
        if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            error = name + " needs a value";
            return std::nullopt;
        }
        if (name == "--dir") {
            if (value.empty()) {
                error = "--dir needs a folder";
                return std::nullopt;
            }
            options.dir = value;
        } else {
            char* end = nullptr;
            const double seconds = std::strtod(value.c_str(), &end);
            if (end == value.c_str() || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 || seconds > 3600) {
                error = "--timeout needs a number of seconds above 0 and at most 3600";
                return std::nullopt;
            }
            options.timeout_s = seconds;
        }
    }
    for (; i < argc; ++i) {
        if (!options.line.empty()) options.line += ' ';
        options.line += argv[i];
    }
    if (options.line.empty()) {
        error = "no command given";
        return std::nullopt;
    }
    if (options.line.find_first_of("\r\n") != std::string::npos) {
        error = "a command is one line: it cannot hold a line break";
        return std::nullopt;
    }
    if (options.line.size() + 1 > CONTROL_LINE_MAX) {
        error = "the command is longer than " + std::to_string(CONTROL_LINE_MAX - 1) + " bytes";
        return std::nullopt;
    }
    return options;
}

class Socket {
  public:
    Socket() : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {}
    ~Socket() {
        if (fd_ >= 0) close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

using Clock = std::chrono::steady_clock;

int ms_left(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}

// Waits for the event on the socket until the deadline; false when it passed.
bool wait_for(int fd, short event, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, event, 0};
        const int ready = poll(&p, 1, ms_left(deadline));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return true;  // the call that follows reports it
    }
}

std::string octal_mode(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", unsigned(mode & 07777));
    return text;
}

// Null when the node at the path is a socket of this user's that no one else
// may use; otherwise why it is not talked to.
std::optional<std::string> unsafe_socket(const std::string& shown) {
    struct stat found {};
    if (lstat(CONTROL_SOCKET_NAME, &found) != 0) {
        if (errno == ENOENT) return "no control socket at " + shown + " (is the server running in that folder?)";
        return "cannot reach " + shown + ": " + std::strerror(errno);
    }
    if (!S_ISSOCK(found.st_mode)) return "refusing " + shown + ": it is not a socket";
    if (found.st_uid != geteuid())
        return "refusing " + shown + ": it belongs to uid " + std::to_string(found.st_uid) + ", not to you (uid " +
               std::to_string(geteuid()) + ")";
    if ((found.st_mode & 077) != 0)
        return "refusing " + shown + ": its mode " + octal_mode(found.st_mode) +
               " lets other users in (the server makes it 0600)";
    return std::nullopt;
}

int run(const Options& options) {
    const std::string shown = (options.dir.empty() ? std::string() : options.dir + "/") + CONTROL_SOCKET_NAME;
    // In the folder, the socket's address is short whatever the folder's path.
    if (!options.dir.empty() && chdir(options.dir.c_str()) != 0)
        return no_talk("cannot enter " + options.dir + ": " + std::strerror(errno));
    if (std::optional<std::string> why = unsafe_socket(shown)) return no_talk(*why);

    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.timeout_s));
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g s", options.timeout_s);
    const std::string timed_out = "no complete answer from " + shown + " within " + seconds;
    Socket sock;
    if (sock.fd() < 0) return no_talk(std::string("socket: ") + std::strerror(errno));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, CONTROL_SOCKET_NAME, std::strlen(CONTROL_SOCKET_NAME) + 1);
    // A full backlog is the one reason to wait: the server takes in or turns
    // away each client quickly, unless it is stuck.
    while (connect(sock.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EAGAIN && errno != EINTR)
            return no_talk("cannot reach the server at " + shown + ": " + std::strerror(errno));
        if (ms_left(deadline) == 0) return no_talk(timed_out);
        poll(nullptr, 0, std::min(20, ms_left(deadline)));
    }
    // The process that answers must be this user's too: the node could have
    // been swapped between the check and the connect.
    ucred peer{};
    socklen_t peer_length = sizeof peer;
    if (getsockopt(sock.fd(), SOL_SOCKET, SO_PEERCRED, &peer, &peer_length) != 0 || peer.uid != geteuid())
        return no_talk("refusing " + shown + ": the process behind it is not yours");

    const std::string request = options.line + "\n";
    size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t n = send(sock.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += size_t(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (!wait_for(sock.fd(), POLLOUT, deadline)) return no_talk(timed_out);
        } else {
            return no_talk("the server at " + shown + " closed the connection: " + std::strerror(errno));
        }
    }

    std::string answer;  // what has come and is not yet a whole record
    size_t received = 0;
    std::vector<std::string> replies;
    for (;;) {
        size_t end;
        while ((end = answer.find('\n')) != std::string::npos) {
            const std::string line = answer.substr(0, end);
            answer.erase(0, end + 1);
            const std::optional<ControlRecord> record = parse_control_record(line);
            if (!record) return no_talk("unexpected answer from the server: " + line.substr(0, 200));
            if (!record->is_status) {
                replies.push_back(record->text);
                continue;
            }
            // Replies of a command that ran are its output; otherwise they tell why not.
            FILE* to = record->status == ControlStatus::Ran ? stdout : stderr;
            for (const std::string& reply : replies) std::fprintf(to, "%s\n", reply.c_str());
            if (record->status == ControlStatus::Ran) return std::fflush(stdout) == 0 ? EXIT_RAN : EXIT_NO_TALK;
            if (record->status == ControlStatus::Refused)
                std::fprintf(stderr, "tessark-ctl: the server refused the line: %s\n", record->text.c_str());
            return EXIT_NOT_RUN;
        }
        if (!wait_for(sock.fd(), POLLIN, deadline)) return no_talk(timed_out);
        char buffer[4096];
        const ssize_t n = recv(sock.fd(), buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n <= 0) return no_talk("the server at " + shown + " closed the connection before its answer was complete");
        answer.append(buffer, size_t(n));
        received += size_t(n);
        if (received > ANSWER_MAX) return no_talk("the answer from the server is too long");
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string error;
    const std::optional<Options> options = parse_arguments(argc, argv, error);
    if (!options) return usage_error(error);
    if (options->help) {
        std::fputs(USAGE, stdout);
        return EXIT_RAN;
    }
    return run(*options);
}
