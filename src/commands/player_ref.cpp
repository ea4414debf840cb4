#include "commands/player_ref.h"

#include <cstdlib>

#include "core/server.h"

std::optional<uint8_t> parse_player_ref(const std::string& text) {
    if (text.size() < 2 || text[0] != '#') return std::nullopt;
    const char* start = text.c_str() + 1;
    char* end = nullptr;
    const long long value = std::strtoll(start, &end, 10);
    if (end == start) return std::nullopt;  // no digit consumed
    // Out of range reads as a clamped value, which fails the check below either way.
    if (value < 0 || value > 255) return std::nullopt;
    return uint8_t(value);
}

Player* find_player(Server& server, uint8_t id) { return server.players.get(id); }
