// Holds a number of game clients on a local server for a while, so that the
// server's CPU use can be measured with players connected. Run by
// scripts/measure-idle.sh.
//
//     tessark-hold-clients <port> <clients> <seconds>
//
// Each client connects from 127.0.0.1 and tries the whole join; clients are
// then pumped until the time is up. Prints "ready <connected> <joined>" once
// all have been through their join, and exits 0 when every client connected.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "client/game_client.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <port> <clients> <seconds>\n", argv[0]);
        return 2;
    }
    const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
    const int count = std::atoi(argv[2]);
    const int seconds = std::atoi(argv[3]);
    if (count < 0 || count > 64 || seconds < 0 || seconds > 3600) {
        std::fprintf(stderr, "clients must be 0-64 and seconds 0-3600\n");
        return 2;
    }

    std::vector<std::unique_ptr<GameClient>> clients;
    int connected = 0, joined = 0;
    for (int i = 0; i < count; ++i) {
        auto client = std::make_unique<GameClient>();
        if (client->connect(port)) {
            ++connected;
            GameClient::JoinOptions options;
            options.name = "load" + std::to_string(i);
            options.team = uint8_t(i % 2);
            options.decode_map = false;
            options.timeout = std::chrono::milliseconds(5000);
            if (client->complete_join(options).ok) ++joined;
        }
        clients.push_back(std::move(client));
        // Keep the earlier ones answered while the next one joins.
        for (auto& c : clients) c->service(0);
    }
    std::printf("ready %d %d\n", connected, joined);
    std::fflush(stdout);

    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        for (auto& c : clients) {
            c->service(0);
            c->clear_received();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return connected == count ? 0 : 1;
}
