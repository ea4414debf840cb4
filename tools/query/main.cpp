// Asks a running server what it is doing: sends the "HELLOLAN" query to its
// game port and prints the answer. Exit status 0 when a server answered in
// time, 1 when none did, 2 for a wrong command line; fit for a health check.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "master/query_answer.h"

namespace {

constexpr uint16_t DEFAULT_PORT = 32887;
// The upper limit also keeps the wait within an int for poll: 3600 s is 3,600,000 ms.
constexpr double DEFAULT_TIMEOUT_S = 2.0, MAX_TIMEOUT_S = 3600.0;

void usage(FILE* out) {
    fprintf(out,
            "Usage: tessark-query [options] HOST[:PORT]\n"
            "Sends the HELLOLAN query to a server's game port (default %u) and prints its\n"
            "name, map, mode and players. Exit status 0 when it answered within the\n"
            "timeout, 1 when it did not.\n"
            "\n"
            "  --json            print the answer as the server sent it, as one JSON line\n"
            "  --timeout SEC     how long to wait for the answer (default 2, fractions allowed)\n"
            "  --help            this text\n",
            unsigned(DEFAULT_PORT));
}

// Returns 2, apart from the 1 for a server that did not answer, so a script can tell a mistyped
// command from a silent server.
int bad_usage(const char* what, const char* arg) {
    fprintf(stderr, "tessark-query: %s%s%s\n", what, arg ? ": " : "", arg ? arg : "");
    usage(stderr);
    return 2;
}

// Digits only, at most five, so strtoul cannot overflow and needs no errno check. Five digits
// still reach 99999, hence the range test: "65536" and "0" are refused. port is written only on
// success.
bool parse_port(const std::string& text, uint16_t& port) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
    if (v < 1 || v > 65535) return false;
    port = uint16_t(v);
    return true;
}

bool parse_timeout(const char* text, double& seconds) {
    if (!text || !*text) return false;
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    // strtod also accepts "inf" and "nan", which isfinite refuses, and reports "1e999" through
    // errno.
    if (errno || *end || !std::isfinite(v) || v <= 0 || v > MAX_TIMEOUT_S) return false;
    seconds = v;
    return true;
}

// A UDP socket connected to the server, so that only its datagrams arrive and
// a closed port is reported; -1 with the reason in error.
int connect_to(const std::string& host, uint16_t port, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_INET;  // the game port is IPv4 only
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    // getaddrinfo returns its own error codes, which need gai_strerror and not strerror.
    if (int r = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); r != 0) {
        error = "cannot find " + host + ": " + gai_strerror(r);
        return -1;
    }
    int fd = -1;
    // Takes the first address that connects; setting fd back to -1 after a failure is what lets
    // the loop try the next one. Connecting a UDP socket sends nothing, so success here does not
    // show that a server is running.
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            error = std::string("cannot reach ") + host + ": " + std::strerror(errno);
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0 && error.empty()) error = "cannot open a socket: " + std::string(std::strerror(errno));
    return fd;
}

// The first datagram from the server that is an answer, within the timeout.
std::optional<QueryAnswer> ask(int fd, double timeout_s, std::string& error) {
    static constexpr char QUERY[] = "HELLOLAN";
    // sizeof counts the terminator, so 9 - 1 = 8 bytes go out.
    if (send(fd, QUERY, sizeof QUERY - 1, 0) < 0) {
        error = std::string("cannot send the query: ") + std::strerror(errno);
        return std::nullopt;
    }
    using Clock = std::chrono::steady_clock;
    // One fixed deadline for the whole wait, so interrupted calls and stray datagrams do not
    // extend it. The steady clock is not moved by changes to the system time.
    const Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout_s));
    char waited[32];
    snprintf(waited, sizeof waited, "%g", timeout_s);
    // Set before waiting, so the timeout paths below can simply return.
    error = std::string("no answer within ") + waited + " s";
    for (;;) {
        // Rounded up: with 0.4 ms left this gives 1, where cutting off would give 0 and end the
        // wait early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, int(left));
        // A signal cut the wait short; going round again works out the time left afresh.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        // Larger than any UDP payload over IPv4, so recv never cuts an answer short. Being static
        // it stays off the stack, but it is shared between calls, so ask must not run in two
        // threads at once.
        static char buf[65536];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            // A closed port comes back as a refusal on the connected socket.
            error = std::string("no answer: ") + std::strerror(errno);
            return std::nullopt;
        }
        if (std::optional<QueryAnswer> answer = parse_query_answer(std::string(buf, size_t(n)))) return answer;
        // If time then runs out, this message is reported in place of the plain timeout one.
        error = "the answer was not a server's";  // keep waiting for one that is
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool json = false;
    double timeout_s = DEFAULT_TIMEOUT_S;
    const char* target = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        } else if (arg == "--json") {
            json = true;
        } else if (arg == "--timeout") {
            if (!parse_timeout(i + 1 < argc ? argv[i + 1] : nullptr, timeout_s))
                return bad_usage("--timeout needs a number of seconds above 0", i + 1 < argc ? argv[i + 1] : nullptr);
            ++i;
        } else if (arg.size() > 1 && arg[0] == '-') {
            // A lone "-" is not taken as an option and falls through to be the target.
            return bad_usage("unknown option", argv[i]);
        } else if (target) {
            return bad_usage("only one server at a time", argv[i]);
        } else {
            target = argv[i];
        }
    }
    if (!target || !*target) return bad_usage("which server? give HOST[:PORT]", nullptr);

    std::string host = target;
    uint16_t port = DEFAULT_PORT;
    // Splits at the last colon: "play:4000" gives host "play" and port 4000. "play:" leaves an
    // empty port, which parse_port refuses, and ":4000" leaves an empty host, caught below.
    if (size_t colon = host.rfind(':'); colon != std::string::npos) {
        if (!parse_port(host.substr(colon + 1), port)) return bad_usage("not a port", target);
        host.erase(colon);
    }
    if (host.empty()) return bad_usage("no host", target);

    std::string error;
    const int fd = connect_to(host, port, error);
    if (fd < 0) {
        fprintf(stderr, "tessark-query: %s\n", error.c_str());
        return 1;
    }
    std::optional<QueryAnswer> answer = ask(fd, timeout_s, error);
    // Closed before the result is looked at, so both outcomes release the socket.
    close(fd);
    if (!answer) {
        fprintf(stderr, "tessark-query: %s:%u: %s\n", printable(host).c_str(), unsigned(port), error.c_str());
        return 1;
    }
    // Only the answer goes to stdout while errors go to stderr, so the --json line can be piped
    // on.
    fputs((json ? query_answer_json(*answer) + "\n" : format_query_answer(*answer)).c_str(), stdout);
    return 0;
}
