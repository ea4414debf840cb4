/*
 * Sends one HTTP request to a port on the loopback address and returns the status code of the
 * reply, leaving the body aside. The socket is non-blocking: connecting, sending and receiving
 * each try first and call wait_ready only when they would block, and all the waits share one
 * deadline. A failure comes back as status 0 with a text, while a parsed status such as 404 or 500
 * counts as a reply.
 */
#include "fleet/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

using SteadyClock = std::chrono::steady_clock;

// Owns the descriptor and closes it on every return path. Copying is deleted because two owners
// would close the same number twice.
class Socket {
  public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// Waits for the socket to become ready for `events` before the deadline;
// false when the time ran out or the wait failed.
bool wait_ready(int fd, short events, SteadyClock::time_point deadline) {
    for (;;) {
        // Recomputed each round, so an interrupted poll does not extend the deadline. Rounding up
        // turns 0.4 ms left into 1; truncating would give 0 and end the wait early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, events, 0};
        const int ready = poll(&p, 1, int(left.count()));
        // An error or hang-up on the socket also counts as ready; the caller's next socket call
        // then reports it.
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

HttpReply failed(const char* why) { return HttpReply{.status = 0, .error = why}; }
HttpReply failed_errno(int cause) { return HttpReply{.status = 0, .error = std::strerror(cause)}; }

}  // namespace

int http_status_of(std::string_view head) {
    // "HTTP/1.x NNN", then a space or the line end.
    if (head.size() < 12 || head.substr(0, 7) != "HTTP/1." || head[8] != ' ') return 0;
    int status = 0;
    for (size_t i = 9; i < 12; ++i) {
        if (head[i] < '0' || head[i] > '9') return 0;
        status = status * 10 + (head[i] - '0');
    }
    // The code must end after three digits: "HTTP/1.1 204 No Content" gives 204, "HTTP/1.1 2040"
    // gives 0.
    if (head.size() > 12 && head[12] != ' ' && head[12] != '\r') return 0;
    return status >= 100 ? status : 0;
}

HttpReply http_loopback_request(uint16_t port, std::string_view method, std::string_view path,
                                std::string_view json_body, std::chrono::milliseconds timeout) {
    const auto deadline = SteadyClock::now() + timeout;
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) return failed_errno(errno);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS) return failed_errno(errno);
        if (!wait_ready(socket.get(), POLLOUT, deadline)) return failed("timed out connecting");
        int cause = 0;
        socklen_t length = sizeof cause;
        // Becoming writable only says that the attempt has ended. SO_ERROR holds its outcome, for
        // example a refused connection.
        if (getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &cause, &length) != 0) return failed_errno(errno);
        if (cause != 0) return failed_errno(cause);
    }

    std::string request;
    request.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
    request.append("Host: 127.0.0.1:").append(std::to_string(port)).append("\r\n");
    request.append("Content-Type: application/json\r\n");
    request.append("Content-Length: ").append(std::to_string(json_body.size())).append("\r\n");
    request.append("Connection: close\r\n\r\n").append(json_body);
    for (size_t sent = 0; sent < request.size();) {
        // send may take only part of the request, so the loop goes on from sent. MSG_NOSIGNAL
        // makes a closed peer an EPIPE error instead of a SIGPIPE that could end the process.
        const ssize_t n = send(socket.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return failed_errno(errno);
        if (!wait_ready(socket.get(), POLLOUT, deadline)) return failed("timed out sending");
    }

    // Only the status matters: the reading stops at the end of the headers.
    std::string head;
    char buffer[1024];
    // Searches all that has arrived, so a blank line split over two reads is still found. It is
    // tested before the limit, so headers that end exactly at the limit pass.
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (head.size() >= HTTP_REPLY_HEAD_MAX) return failed("reply headers too long");
        // Reads no more than the room left, which keeps head within HTTP_REPLY_HEAD_MAX. The first
        // bytes of the body may come along and are ignored.
        const ssize_t n = recv(socket.get(), buffer, std::min(sizeof buffer, HTTP_REPLY_HEAD_MAX - head.size()), 0);
        if (n > 0) {
            head.append(buffer, size_t(n));
            continue;
        }
        if (n == 0) break;  // closed: what came is all there is
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return failed_errno(errno);
        if (!wait_ready(socket.get(), POLLIN, deadline)) return failed("timed out waiting for the reply");
    }
    // A peer that closed before the blank line still counts as a reply if its status line arrived.
    const int status = http_status_of(head);
    if (status == 0) return failed(head.empty() ? "closed without a reply" : "not an HTTP reply");
    return HttpReply{.status = status, .error = {}};
}
