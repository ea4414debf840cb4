// Guesses the admin password of a local server as fast as it answers, with a
// new connection for every guess, and counts the guesses the server compared
// ("Wrong password") against those it refused. Built and run by
// scripts/measure-login-guesses.sh.
//
//     tessark-guess-logins <port> <seconds> <join: 0 or 1>
//
// Prints one line per minute (and one for the last part of a minute):
// "minute N: G guesses compared, R refused, F without an answer".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "client/game_client.h"
#include "protocol/codec.h"
#include "protocol/packets.h"

using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <port> <seconds> <join: 0 or 1>\n", argv[0]);
        return 2;
    }
    const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
    const int seconds = std::atoi(argv[2]);
    const bool join = std::atoi(argv[3]) != 0;
    if (seconds <= 0 || seconds > 3600) {
        std::fprintf(stderr, "seconds must be 1-3600\n");
        return 2;
    }
    const auto start = Clock::now(), end = start + std::chrono::seconds(seconds);
    int minute = 0, compared = 0, refused = 0, silent = 0, total_compared = 0;
    auto report = [&] {
        std::printf("minute %d: %d guesses compared, %d refused, %d without an answer\n", minute + 1, compared, refused,
                    silent);
        std::fflush(stdout);
        total_compared += compared;
        compared = refused = silent = 0;
    };
    for (long n = 0; Clock::now() < end; ++n) {
        if (Clock::now() - start >= std::chrono::minutes(minute + 1)) {
            report();
            ++minute;
        }
        GameClient client;
        if (!client.connect(port)) continue;
        uint8_t id = 0;  // the server's lowest free id: this is its only client
        if (join) {
            GameClient::JoinOptions options;
            options.name = "guesser";
            options.decode_map = false;
            options.timeout = std::chrono::milliseconds(5000);
            GameClient::JoinResult joined = client.complete_join(options);
            if (!joined.ok) continue;
            id = joined.player_id;
        }
        pkt::ChatMessage line;
        line.player_id = id;
        line.text.value = "/login admin guess" + std::to_string(n);
        client.send(line);
        bool answered = false;
        const auto deadline = Clock::now() + std::chrono::seconds(2);
        while (!answered && Clock::now() < deadline) {
            auto got = client.wait_for(pkt::ID_CHAT_MESSAGE, std::chrono::milliseconds(200));
            if (!got) continue;
            pkt::ChatMessage reply = decode_packet<pkt::ChatMessage>(got->bytes);
            if (reply.chat_type != 2) continue;
            const std::string& text = reply.text.value;
            if (text.find("Wrong password") != std::string::npos) {
                ++compared;
                answered = true;
            } else if (text.find("Too many failed logins") != std::string::npos) {
                ++refused;
                answered = true;
            }
        }
        if (!answered) ++silent;
        client.disconnect(std::chrono::milliseconds(200));
    }
    report();
    std::printf("total: %d guesses compared in %d s\n", total_compared, seconds);
    return 0;
}
