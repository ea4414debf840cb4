// Measures how a server on a local port holds up against forged sources:
//
//   tessark-forged connects <port> <addresses> <bytes per second> <newcomers>
//       connect requests from that many addresses of 127.16.0.0/12 at that
//       rate in all, and meanwhile newcomers, one after another, each from an
//       address of its own in 127.0.8.0/24: how many were sent the map
//       within 3 s, and how soon.
//   tessark-forged queries <port> <sources> <queries per second> <refreshes>
//       HELLOLAN queries from that many addresses at that rate in all, and
//       meanwhile 20 browsers of 127.0.9.0/24, each refreshing every 3 s: how
//       many refreshes were answered within 1 s, and what the forged sources
//       drew.
//
// Either floods for 3 s before it measures. Loopback only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "client/game_client.h"
#include "forged.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint32_t FORGED_FIRST = (127u << 24) | (16u << 16) | 1;  // 127.16.0.1
constexpr double WARM_UP_S = 3.0;
constexpr auto JOIN_WITHIN = 3s;
constexpr auto ANSWER_WITHIN = 1s;
constexpr int BROWSERS = 20;
constexpr auto REFRESH_EVERY = 3s;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Seconds from the connect request until the server began to send the map,
// or nullopt when that took longer than JOIN_WITHIN.
std::optional<double> newcomer_join(uint16_t port, int index) {
    const std::string from = "127.0.8." + std::to_string(index % 250 + 1);
    GameClient client(from.c_str());
    const Clock::time_point start = Clock::now();
    if (!client.begin_connect("127.0.0.1", port)) return std::nullopt;
    std::optional<double> joined;
    while (Clock::now() - start < JOIN_WITHIN) {
        client.service(5);
        if (client.count(pkt::ID_MAP_START) != 0) {
            joined = seconds_since(start);
            break;
        }
        if (client.disconnect_reason()) break;
    }
    if (client.connected()) client.disconnect(500ms);
    return joined;
}

int measure_connects(uint16_t port, size_t addresses, double bytes_per_second, int newcomers) {
    ForgedSources sources(FORGED_FIRST, addresses);
    if (!sources.ok()) {
        std::fprintf(stderr, "could not bind %zu loopback addresses\n", addresses);
        return 1;
    }
    std::mt19937 rng{std::random_device{}()};
    const double datagram_size = double(connect_datagram(0).size());
    const double per_second = bytes_per_second / datagram_size;
    // Long enough for every newcomer to take its full time.
    const double seconds = WARM_UP_S + double(newcomers) * 4.0 + 5.0;
    ForgedFlood flood(sources, port, per_second, seconds,
                      [&](uint64_t n) { return connect_datagram(uint32_t(rng()), uint16_t(n % 4096)); });
    std::this_thread::sleep_for(std::chrono::duration<double>(WARM_UP_S));

    const Clock::time_point measured = Clock::now();
    const uint64_t sent_before = flood.sent_bytes();
    std::vector<double> times;
    int joined = 0;
    for (int i = 0; i < newcomers; ++i) {
        std::optional<double> t = newcomer_join(port, i);
        if (t) {
            ++joined;
            times.push_back(*t);
        }
    }
    const double window = seconds_since(measured);
    const double rate = double(flood.sent_bytes() - sent_before) / window;
    flood.stop();
    std::sort(times.begin(), times.end());
    std::printf("connects: %zu addresses, %.0f bytes/s sent (%.0f requests/s, %llu refused by the local buffer)\n",
                addresses, rate, rate / datagram_size, (unsigned long long)flood.refused());
    std::printf("  newcomers sent the map within %.0f s: %d of %d (%.1f %%)", double(JOIN_WITHIN.count()), joined,
                newcomers, 100.0 * joined / newcomers);
    if (!times.empty()) std::printf(", median %.3f s, slowest %.3f s", times[times.size() / 2], times.back());
    std::printf("\n");
    return 0;
}

int bound_browser(int index) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl((127u << 24) | (9u << 8) | uint32_t(index + 1));  // 127.0.9.x
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int measure_queries(uint16_t port, size_t count, double per_second, int refreshes) {
    ForgedSources sources(FORGED_FIRST, count);
    if (!sources.ok()) {
        std::fprintf(stderr, "could not bind %zu loopback addresses\n", count);
        return 1;
    }
    const std::vector<uint8_t> query{'H', 'E', 'L', 'L', 'O', 'L', 'A', 'N'};
    const auto every = std::chrono::duration_cast<Clock::duration>(REFRESH_EVERY) / BROWSERS;
    const double seconds = WARM_UP_S + std::chrono::duration<double>(every * refreshes).count() + 3.0;
    ForgedFlood flood(
        sources, port, per_second, seconds, [&](uint64_t) { return query; }, true);
    std::this_thread::sleep_for(std::chrono::duration<double>(WARM_UP_S));

    std::vector<int> browsers;
    for (int i = 0; i < BROWSERS; ++i) {
        const int fd = bound_browser(i);
        if (fd < 0) {
            std::fprintf(stderr, "could not bind a browser address\n");
            for (int b : browsers) close(b);
            return 1;
        }
        browsers.push_back(fd);
    }
    std::vector<std::optional<Clock::time_point>> waiting(BROWSERS);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    const Clock::time_point start = Clock::now();
    const uint64_t forged_sent = flood.sent(), forged_answers = flood.answers(),
                   forged_answer_bytes = flood.answer_bytes();
    int sent = 0, answered = 0;
    size_t answer_size = 0;
    while (sent < refreshes || std::any_of(waiting.begin(), waiting.end(), [](auto& w) { return w.has_value(); })) {
        const Clock::time_point now = Clock::now();
        for (auto& w : waiting)
            if (w && now - *w > ANSWER_WITHIN) w.reset();  // unanswered
        if (sent < refreshes && now >= start + every * sent) {
            const int b = sent % BROWSERS;
            waiting[size_t(b)].reset();
            if (sendto(browsers[size_t(b)], query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof to) == ssize_t(query.size()))
                waiting[size_t(b)] = Clock::now();
            ++sent;
        }
        std::vector<pollfd> fds;
        for (int fd : browsers) fds.push_back(pollfd{fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), 2) <= 0) continue;
        for (size_t b = 0; b < fds.size(); ++b) {
            if (!(fds[b].revents & POLLIN)) continue;
            char buffer[2048];
            for (ssize_t n; (n = recv(browsers[b], buffer, sizeof buffer, 0)) >= 0;) {
                answer_size = size_t(n);
                if (waiting[b]) {
                    ++answered;
                    waiting[b].reset();
                }
            }
        }
    }
    const double window = seconds_since(start);
    flood.stop();
    for (int fd : browsers) close(fd);
    const double forged_rate = double(flood.sent() - forged_sent) / window;
    const double drawn = double(flood.answers() - forged_answers) / window;
    const double drawn_bytes = double(flood.answer_bytes() - forged_answer_bytes) / window;
    std::printf("queries: %zu sources, %.0f queries/s sent (%.0f bytes/s)\n", count, forged_rate,
                forged_rate * double(query.size()));
    std::printf("  browser refreshes answered within %.0f s: %d of %d (%.1f %%)\n", double(ANSWER_WITHIN.count()),
                answered, refreshes, 100.0 * answered / refreshes);
    std::printf(
        "  answers drawn by the forged sources: %.1f a second (%.0f bytes/s); an answer is %zu bytes for %zu"
        " (%.1f times; %.1f times as IP datagrams)\n",
        drawn, drawn_bytes, answer_size, query.size(), double(answer_size) / double(query.size()),
        double(answer_size + 28) / double(query.size() + 28));
    return 0;
}

int usage() {
    std::fprintf(stderr,
                 "usage: tessark-forged connects <port> <addresses> <bytes per second> <newcomers>\n"
                 "       tessark-forged queries <port> <sources> <queries per second> <refreshes>\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) return usage();
    const std::string what = argv[1];
    const long port = std::strtol(argv[2], nullptr, 10);
    const long count = std::strtol(argv[3], nullptr, 10);
    const double rate = std::strtod(argv[4], nullptr);
    const long times = std::strtol(argv[5], nullptr, 10);
    // At most a /12 of loopback addresses, and bounded counts and rates.
    if (port <= 0 || port > 65535 || count <= 0 || count > 65536 || rate <= 0 || rate > 1e8 || times <= 0 ||
        times > 10000)
        return usage();
    if (enet_initialize() != 0) return 1;
    int result = 0;
    if (what == "connects") {
        result = measure_connects(uint16_t(port), size_t(count), rate, int(times));
    } else if (what == "queries") {
        result = measure_queries(uint16_t(port), size_t(count), rate, int(times));
    } else {
        result = usage();
    }
    enet_deinitialize();
    return result;
}
