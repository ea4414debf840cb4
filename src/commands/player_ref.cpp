#include "commands/player_ref.h"

#include <cstdlib>
#include <string>

#include "core/server.h"

std::optional<uint8_t> parse_player_reference(std::string_view text) {
    if (text.size() < 2 || text[0] != '#') return std::nullopt;
    // strtoll needs a terminated copy; a NUL inside the text ends the number there.
    const std::string number(text.substr(1));
    char* end = nullptr;
    const long long value = std::strtoll(number.c_str(), &end, 10);
    if (end == number.c_str()) return std::nullopt;  // no digit consumed
    // Out of range reads as a clamped value, which fails here either way.
    if (value < 0 || value > 255) return std::nullopt;
    return uint8_t(value);
}

Player* find_player(Server& server, uint8_t id) { return server.players.get(id); }
