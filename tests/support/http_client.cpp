/*
 * A small blocking HTTP client for servers on the loopback address. http_exchange opens a
 * connection, sends the given bytes as they are, reads until the server closes or the time is up,
 * and splits what came into head and body. http_request builds a simple request on top of it. A
 * failure gives no exception but a reply whose answered is not set.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

}  // namespace

std::optional<std::string> HttpReply::header(const std::string& name) const {
    // The leading line break ties the name to the start of a line, so asking for "length" does not
    // find "Content-Length".
    const std::string wanted = "\r\n" + lower(name) + ":";
    const std::string h = lower(head);
    const size_t at = h.find(wanted);
    if (at == std::string::npos) return std::nullopt;
    size_t begin = at + wanted.size();
    // Offsets found in the lower-cased copy hold for head too, as the length is the same. For the
    // last header end is npos, since head stops before the blank line, and substr then takes the
    // rest.
    const size_t end = head.find("\r\n", begin);
    while (begin < end && head[begin] == ' ') ++begin;
    return head.substr(begin, end - begin);
}

HttpReply http_exchange(uint16_t port, const std::string& request, std::chrono::milliseconds timeout) {
    HttpReply reply;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return reply;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto left_ms = [&] {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Never below 0, because poll takes a negative timeout as no limit at all.
        return int(std::max<int64_t>(left.count(), 0));
    };
    // Splits milliseconds into seconds and microseconds: 2500 becomes 2 and 500000. It bounds a
    // blocked send, which the deadline used for reading does not cover.
    timeval tv{long(timeout.count() / 1000), long(timeout.count() % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const sockaddr_in to = loopback(port);
    std::string in;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
        // A server that refuses a long request may close before it is all sent.
        for (size_t sent = 0; sent < request.size();) {
            const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += size_t(n);
        }
        char buffer[65536];
        // Content-Length is not consulted: a server that keeps the connection open costs the whole
        // timeout, and whatever arrived by then is still parsed.
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, left_ms()) <= 0) break;
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            in.append(buffer, size_t(n));
        }
    }
    close(fd);
    const size_t head_end = in.find("\r\n\r\n");
    if (in.rfind("HTTP/", 0) != 0 || head_end == std::string::npos) return reply;
    reply.head = in.substr(0, head_end);
    reply.body = in.substr(head_end + 4);
    const size_t space = reply.head.find(' ');
    if (space == std::string::npos) return reply;
    // For "HTTP/1.0 404 Not Found" atoi starts after the first space and stops at the next, giving
    // 404. Text that is no number gives 0, which counts as unanswered.
    reply.status = std::atoi(reply.head.c_str() + space + 1);
    reply.answered = reply.status != 0;
    return reply;
}

HttpReply http_request(uint16_t port, const std::string& method, const std::string& path) {
    return http_exchange(port, method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

uint16_t free_tcp_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a = loopback(0);
    uint16_t port = 0;
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    // The close gives the port back, so the returned number is not reserved for the caller. A
    // result of 0 means that none was found.
    close(fd);
    return port;
}
