#include "master/query.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "core/server.h"

namespace {

Server* g_server = nullptr;

// True when the first min(length, pattern_size) bytes equal the pattern's.
// The patterns carry their terminating zero, so "HELLO\0" also takes "H" and
// the empty datagram.
bool prefix_matches(const uint8_t* data, size_t length, const char* pattern, size_t pattern_size) {
    size_t n = std::min(length, pattern_size);
    return n == 0 || std::memcmp(data, pattern, n) == 0;
}

constexpr char HELLO[] = "HELLO";  // sizeof includes the zero byte
constexpr char HELLOLAN[] = "HELLOLAN";

std::string lan_answer(const Server& server) {
    nlohmann::ordered_json answer;
    answer["name"] = server.config.server_name;
    answer["players_current"] = server.players_in_game;
    answer["players_max"] = server.players_max;
    answer["map"] = server.match.map_name;
    answer["game_mode"] = server.match.game_mode_name;
    answer["game_version"] = "0.75";
    // Names come from the settings file; a byte that is not UTF-8 must not stop the answer.
    return answer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

void query_set_server(Server* server) { g_server = server; }

int query_intercept(ENetHost* host, ENetEvent*) {
    if (!g_server || !host || !g_server->transport) return 0;
    Server& server = *g_server;
    const uint8_t* data = host->receivedData;
    size_t length = host->receivedDataLength;
    if (!data && length) return 0;

    const bool hello = prefix_matches(data, length, HELLO, sizeof HELLO);
    if (!hello && !prefix_matches(data, length, HELLOLAN, sizeof HELLOLAN)) return 0;
    // A query over the limit is swallowed unanswered.
    if (!server.query_limiter.allow(host->receivedAddress.host, server.now_ns())) return 1;

    // The HELLO test comes first: the five bytes HELLO match both patterns.
    if (hello) {
        static constexpr uint8_t HI[] = {'H', 'I'};
        server.transport->send_raw(host->receivedAddress, HI, sizeof HI);
        return 1;
    }
    if (!server.match.map_name.empty()) {
        std::string text = lan_answer(server);
        server.transport->send_raw(host->receivedAddress, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    }
    return 1;
}
