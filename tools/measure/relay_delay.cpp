// Measures how long a packet one player sends takes to reach another through
// a local server: two clients join team 0, one sends key states (which the
// server relays to players nearby) at an interval that drifts against the
// server's world updates, the other notes when each arrives. Prints the
// median and the worst of the delays, and how many arrived. Loopback only.
//
//     tessark-relay-delay <port> <packets>
//
// The delay includes the loopback round and the clients' own servicing
// (a fifth of a millisecond): compare runs, not single figures.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>
#include <vector>

#include "client/game_client.h"

namespace {

using Clock = std::chrono::steady_clock;

// Far enough apart that the key states never need the server's rate's burst,
// and not a multiple of a world update's interval.
constexpr auto SEND_EVERY = std::chrono::microseconds(61'300);
constexpr auto POLL_EVERY = std::chrono::microseconds(200);

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <port> <packets>\n", argv[0]);
        return 2;
    }
    const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
    const int count = std::atoi(argv[2]);
    if (count < 1 || count > 2000) {
        std::fprintf(stderr, "packets must be 1-2000\n");
        return 2;
    }

    GameClient sender, receiver;
    GameClient::JoinOptions options;
    options.decode_map = false;
    options.timeout = std::chrono::milliseconds(10'000);
    options.name = "sender";
    if (!sender.connect(port)) return 1;
    const auto sent_join = sender.complete_join(options);
    if (!receiver.connect(port)) return 1;
    options.name = "receiver";
    const auto received_join = receiver.complete_join(options);
    if (!sent_join.ok || !received_join.ok) {
        std::fprintf(stderr, "join failed: %s%s\n", sent_join.error.c_str(), received_join.error.c_str());
        return 1;
    }
    const uint8_t id = sent_join.player_id;

    std::map<uint8_t, Clock::time_point> sent_at;  // by the keys sent, which tell the packets apart
    std::vector<double> delays_ms;
    Clock::time_point next_send = Clock::now();
    const Clock::time_point give_up = next_send + SEND_EVERY * (count + 20);
    int sent = 0;
    while (Clock::now() < give_up && (sent < count || !sent_at.empty())) {
        const Clock::time_point now = Clock::now();
        if (sent < count && now >= next_send) {
            // Keys 1 to 250 in turn: a packet in flight is never mistaken for another.
            const auto keys = uint8_t(1 + sent % 250);
            sent_at[keys] = Clock::now();
            sender.send(pkt::InputData{id, keys});
            ++sent;
            next_send += SEND_EVERY;
        }
        sender.service(0);
        sender.clear_received();
        receiver.service(0);
        for (const GameClient::Received& r : receiver.take_received()) {
            if (r.id() != pkt::ID_INPUT_DATA || r.bytes.size() < 3 || r.bytes[1] != id) continue;
            auto it = sent_at.find(r.bytes[2]);
            if (it == sent_at.end()) continue;
            delays_ms.push_back(std::chrono::duration<double, std::milli>(r.at - it->second).count());
            sent_at.erase(it);
        }
        std::this_thread::sleep_for(POLL_EVERY);
    }
    if (delays_ms.empty()) {
        std::printf("relayed 0 of %d\n", sent);
        return 1;
    }
    std::sort(delays_ms.begin(), delays_ms.end());
    std::printf("relayed %zu of %d: delay median %.2f ms, p99 %.2f ms, worst %.2f ms\n", delays_ms.size(), sent,
                delays_ms[delays_ms.size() / 2], delays_ms[std::min(delays_ms.size() - 1, delays_ms.size() * 99 / 100)],
                delays_ms.back());
    return 0;
}
