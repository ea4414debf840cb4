#include "control/listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "control/request.h"
#include "core/server.h"
#include "log/log.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int ACCEPT_RETRY_MS = 100;

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

// One client: its line coming in, then its answer going out.
struct Client {
    UniqueFd fd;
    SteadyClock::time_point deadline;
    std::string in;
    std::string out;
    size_t sent = 0;
    bool answering = false;
};

std::optional<sockaddr_un> unix_address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) return std::nullopt;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// 0 when a socket left by a crash is at the address (nobody answers), -1
// when a server answers there, otherwise the error that keeps us from telling.
int stale_socket(const sockaddr_un& address) {
    UniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (probe.get() < 0) return errno;
    if (connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return -1;
    return errno == ECONNREFUSED ? 0 : errno;
}

// A short answer to a client that is not served (busy, not permitted): one
// try, never waiting on it.
void refuse(int fd, std::string_view reason) {
    const std::string record = control_status_record(ControlStatus::Refused, reason);
    const ssize_t ignored = send(fd, record.data(), record.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)ignored;
}

// Only this user (and the superuser, who can reach the socket anyway) may talk
// to it; the mode keeps others out, this holds whatever the mode became.
std::optional<uid_t> peer_uid(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
    return credentials.uid;
}

// Reads what has arrived; true once the line is complete (or can never be).
bool read_line(Server& server, Client& client) {
    char buffer[CONTROL_LINE_MAX];
    const size_t room = CONTROL_LINE_MAX - client.in.size();
    const ssize_t n = recv(client.fd.get(), buffer, room, MSG_DONTWAIT);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
        client.out.clear();
        return true;
    }
    if (n > 0) client.in.append(buffer, size_t(n));
    const size_t end = client.in.find('\n');
    if (end != std::string::npos) {
        client.out = control_answer(server, std::string_view(client.in).substr(0, end));
    } else if (client.in.size() >= CONTROL_LINE_MAX) {
        client.out = control_status_record(ControlStatus::Refused, "line too long");
    } else if (n == 0) {
        // The end of the client's sending ends its line; nothing at all is no request.
        client.out = client.in.empty() ? std::string() : control_answer(server, client.in);
    } else {
        return false;
    }
    return true;
}

// Sends what the socket takes now; true once all of it is out (or cannot be).
bool write_answer(Client& client) {
    while (client.sent < client.out.size()) {
        const ssize_t n = send(client.fd.get(), client.out.data() + client.sent, client.out.size() - client.sent,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        if (n <= 0) return true;
        client.sent += size_t(n);
    }
    return true;
}

int poll_timeout_ms(const std::vector<Client>& clients) {
    if (clients.empty()) return -1;
    auto soonest = clients.front().deadline;
    for (const Client& c : clients) soonest = std::min(soonest, c.deadline);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(soonest - SteadyClock::now()).count();
    return int(std::clamp<long long>(left + 1, 0, CONTROL_CONNECTION_TIMEOUT.count()));
}

}  // namespace

ControlListener::ControlListener(Server& server, std::string path) : server_(server), path_(std::move(path)) {
    if (!open_socket()) return;
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        log_warning("No control socket at %s: %s", path_.c_str(), std::strerror(errno));
        stop();
        return;
    }
    thread_ = std::thread([this] { serve(); });
}

ControlListener::~ControlListener() { stop(); }

bool ControlListener::open_socket() {
    const std::optional<sockaddr_un> address = unix_address(path_);
    auto give_up = [&](const char* why) {
        log_warning("No control socket at %s: %s", path_.c_str(), why);
        return false;
    };
    if (!address) return give_up("path too long");

    struct stat found {};
    if (lstat(path_.c_str(), &found) == 0) {
        // Whatever else is there (a file, a link, a folder) is not ours to remove.
        if (!S_ISSOCK(found.st_mode)) return give_up("something that is not a socket is there (left as it is)");
        const int stale = stale_socket(*address);
        if (stale < 0) return give_up("another server answers there");
        if (stale > 0) return give_up(std::strerror(stale));
        if (unlink(path_.c_str()) != 0) return give_up(std::strerror(errno));
    } else if (errno != ENOENT) {
        return give_up(std::strerror(errno));
    }

    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return give_up(std::strerror(errno));
    {
        // The socket is born 0600. The umask is the process's: the lock keeps
        // commands (which write Bans.json) from running meanwhile, and no
        // other thread creates files.
        std::lock_guard<std::mutex> guard(server_.lock);
        const mode_t old_mask = umask(0177);
        const int bound = bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
        const int bind_error = errno;
        umask(old_mask);
        if (bound != 0) return give_up(std::strerror(bind_error));
    }
    // A default ACL of the folder overrides the umask; no client can connect
    // before listen(), so the mode is mended and checked first.
    if (lstat(path_.c_str(), &found) != 0 || !S_ISSOCK(found.st_mode)) return give_up("the socket vanished");
    if ((found.st_mode & 07777) != 0600 && chmod(path_.c_str(), 0600) != 0) {
        unlink(path_.c_str());
        return give_up("its mode cannot be made 0600");
    }
    if (lstat(path_.c_str(), &found) != 0 || !S_ISSOCK(found.st_mode) || (found.st_mode & 07777) != 0600 ||
        found.st_uid != geteuid()) {
        if (S_ISSOCK(found.st_mode)) unlink(path_.c_str());
        return give_up("its mode or owner is not as made");
    }
    // A queue longer than the clients served: one over the limit is taken
    // and told it is busy rather than refused before the thread gets to it.
    if (listen(fd.get(), int(4 * CONTROL_CONNECTIONS_MAX)) != 0) {
        unlink(path_.c_str());
        return give_up(std::strerror(errno));
    }
    device_ = found.st_dev;
    inode_ = found.st_ino;
    listen_fd_ = fd.release();
    return true;
}

void ControlListener::serve() {
    std::vector<Client> clients;
    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({wake_[0], POLLIN, 0});
        fds.push_back({listen_fd_, POLLIN, 0});
        for (const Client& c : clients) fds.push_back({c.fd.get(), short(c.answering ? POLLOUT : POLLIN), 0});
        if (poll(fds.data(), nfds_t(fds.size()), poll_timeout_ms(clients)) < 0 && errno != EINTR) break;
        if (fds[0].revents) break;

        // Each client's turn first, so that the entries still match fds.
        for (size_t i = 0; i < clients.size(); ++i) {
            Client& c = clients[i];
            const short events = fds[i + 2].revents;
            if (!events) continue;
            if (!c.answering && read_line(server_, c)) c.answering = true;
            if (c.answering && write_answer(c)) c.deadline = SteadyClock::time_point::min();
        }
        const auto now = SteadyClock::now();
        for (Client& c : clients)
            if (!c.answering && c.deadline <= now) refuse(c.fd.get(), "timed out waiting for the line");
        std::erase_if(clients, [&](const Client& c) { return c.deadline <= now; });

        if (fds[1].revents & POLLIN) {
            for (;;) {
                UniqueFd accepted(accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
                if (accepted.get() < 0) {
                    // Out of descriptors or memory: the client waits in the
                    // backlog, and the thread does not spin on it meanwhile.
                    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
                        poll(nullptr, 0, ACCEPT_RETRY_MS);
                    break;
                }
                const std::optional<uid_t> uid = peer_uid(accepted.get());
                if (!uid || (*uid != geteuid() && *uid != 0)) {
                    log_warning("Control socket client of another user (uid %ld) refused", uid ? long(*uid) : -1L);
                    refuse(accepted.get(), "not permitted");
                    continue;
                }
                if (clients.size() >= CONTROL_CONNECTIONS_MAX) {
                    refuse(accepted.get(), "busy");
                    continue;
                }
                Client c;
                c.fd = std::move(accepted);
                c.deadline = SteadyClock::now() + CONTROL_CONNECTION_TIMEOUT;
                clients.push_back(std::move(c));
            }
        }
    }
}

void ControlListener::stop() {
    if (thread_.joinable()) {
        const ssize_t ignored = write(wake_[1], "!", 1);
        (void)ignored;
        thread_.join();
    }
    for (int& fd : wake_) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    if (listen_fd_ < 0) return;
    close(listen_fd_);
    listen_fd_ = -1;
    // Only the socket this server made: a later server may have put its own there.
    struct stat found {};
    if (lstat(path_.c_str(), &found) == 0 && S_ISSOCK(found.st_mode) && found.st_dev == device_ &&
        found.st_ino == inode_)
        unlink(path_.c_str());
}
