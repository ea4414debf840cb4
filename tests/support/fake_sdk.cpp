/*
 * Answers HTTP on a loopback port from one background thread and records each request it can
 * parse. The constructor binds the port and listen_now starts the thread, which takes connections
 * one at a time and passes each to answer. The recorded calls and the reply are shared with the
 * test's thread under mutex_, and changed_ wakes waiting tests after a call is added.
 */
#include "fake_sdk.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr size_t MAX_REQUEST = 64 * 1024;
constexpr auto REQUEST_TIMEOUT = std::chrono::seconds(2);
// The longest single sleep in poll. The loops look at stopping_ between sleeps, so the destructor
// need not wait for a request to arrive.
constexpr int POLL_SLICE_MS = 50;

const char* const OK_REPLY =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";

// Gives 0 when the header is absent, so such a request is complete at the end of its head. strtoul
// skips the space after the colon and stops at the line end: "Content-Length: 12" gives 12.
size_t content_length(const std::string& head) {
    const std::string key = "content-length:";
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    const size_t at = lower.find(key);
    return at == std::string::npos ? 0 : size_t(std::strtoul(lower.c_str() + at + key.size(), nullptr, 10));
}

}  // namespace

FakeSdk::FakeSdk(Start start) : reply_(OK_REPLY) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in address is still 0, so the system picks a free one, and getsockname writes the
    // choice back into address.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        return;
    }
    port_ = ntohs(address.sin_port);
    if (start == Start::Listening) listen_now();
}

FakeSdk::~FakeSdk() {
    stopping_ = true;
    // Joined before the close, as serve still polls and accepts on fd_ until it returns.
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
}

void FakeSdk::listen_now() {
    // A joinable thread means it is already serving, so a second call does nothing; assigning over
    // a running std::thread would end the program.
    if (fd_ < 0 || thread_.joinable() || listen(fd_, 16) != 0) return;
    thread_ = std::thread(&FakeSdk::serve, this);
}

void FakeSdk::set_reply(std::string raw) {
    std::lock_guard<std::mutex> guard(mutex_);
    reply_ = std::move(raw);
}

std::vector<FakeSdk::Call> FakeSdk::calls() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return calls_;
}

std::vector<std::string> FakeSdk::lines() const {
    std::vector<std::string> out;
    for (const Call& call : calls()) out.push_back(call.line());
    return out;
}

// The condition runs with mutex_ held, so it must use the vector it is given and not call calls()
// or lines(), which lock the same mutex.
bool FakeSdk::wait_until(const std::function<bool(const std::vector<Call>&)>& condition, Duration timeout) {
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, timeout, [&] { return condition(calls_); });
}

bool FakeSdk::wait_for_call(const std::string& line, Duration timeout, size_t count) {
    return wait_until(
        [&](const std::vector<Call>& calls) {
            return size_t(std::count_if(calls.begin(), calls.end(), [&](const Call& c) { return c.line() == line; })) >=
                   count;
        },
        timeout);
}

void FakeSdk::serve() {
    while (!stopping_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, POLL_SLICE_MS) <= 0) continue;
        const int connection = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        answer(connection);
        close(connection);
    }
}

// One request: its head and as much body as it says, within the size and
// time bounds; then the reply, and the connection is closed.
void FakeSdk::answer(int connection) {
    const auto deadline = SteadyClock::now() + REQUEST_TIMEOUT;
    std::string request;
    size_t head_end = std::string::npos;
    char buffer[4096];
    while (request.size() < MAX_REQUEST && SteadyClock::now() < deadline && !stopping_) {
        if (head_end == std::string::npos) head_end = request.find("\r\n\r\n");
        // The 4 is the blank line's "\r\n\r\n". With the head ending at 40 and a body of 2, the
        // request is complete at 46 bytes.
        if (head_end != std::string::npos &&
            request.size() >= head_end + 4 + content_length(request.substr(0, head_end)))
            break;
        pollfd p{connection, POLLIN, 0};
        if (poll(&p, 1, POLL_SLICE_MS) <= 0) continue;
        const ssize_t n = recv(connection, buffer, sizeof buffer, 0);
        // The client closed or failed before its request was complete, so nothing is recorded and
        // no reply is sent.
        if (n <= 0) return;
        request.append(buffer, size_t(n));
    }
    if (head_end == std::string::npos) return;
    Call call;
    const size_t first_space = request.find(' ');
    const size_t second_space = request.find(' ', first_space + 1);
    if (first_space == std::string::npos || second_space == std::string::npos || second_space > head_end) return;
    call.method = request.substr(0, first_space);
    // In "POST /ready HTTP/1.1" the spaces are at 4 and 11, so the path starts at 5 and is 6
    // characters long.
    call.path = request.substr(first_space + 1, second_space - first_space - 1);
    call.body = request.substr(head_end + 4);
    std::string reply;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        calls_.push_back(std::move(call));
        // Copied under the lock, so that the send below runs without it and a set_reply meanwhile
        // cannot change the bytes.
        reply = reply_;
    }
    changed_.notify_all();
    // Sent after the call is recorded, so a client that has its answer can already be found in
    // calls(). MSG_NOSIGNAL turns a closed connection into an error instead of a signal that would
    // end the test process.
    send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
}
