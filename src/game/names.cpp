/*
 * Cleans requested names and keeps those of players in the game apart. On a join, clean_name runs
 * first and make_name_unique second, so two players given the replacement name still end up
 * distinct. The fragment list is built once, on first use, and shared by later calls.
 */
#include "game/names.h"

#include "core/server.h"

namespace {

// Kept as character codes so the word does not stand in the source.
constexpr char FRAGMENT[] = {105, 103, 103, 101, 114, 0};

std::array<std::string, 4> make_fragments() {
    std::string plain(FRAGMENT);
    std::string first = plain, fourth = plain, both = plain;
    first[0] = '1';
    fourth[3] = '3';
    both[0] = '1';
    both[3] = '3';
    return {plain, first, fourth, both};
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool readable(unsigned char c) { return c >= 0x20 && c <= 0x7E; }

}  // namespace

const std::array<std::string, 4>& banned_name_fragments() {
    static const std::array<std::string, 4> fragments = make_fragments();
    return fragments;
}

bool clean_name(std::string& name) {
    bool replace = name.empty() || name[0] == '#';
    if (!replace) {
        // Matching works on a lowered copy, so an accepted name keeps its own letter case.
        std::string lowered = name;
        for (char& c : lowered) {
            if (!readable(static_cast<unsigned char>(c))) replace = true;
            c = lower(c);
        }
        for (const std::string& fragment : banned_name_fragments())
            if (lowered.find(fragment) != std::string::npos) replace = true;
    }
    if (replace) name = REPLACEMENT_NAME;
    return replace;
}

std::string name_with_id(const std::string& name, uint8_t id) {
    const std::string suffix = std::to_string(id);
    // An id has at most three digits, so room is at least 13; a 16-character name with id 12 keeps
    // its first 14 characters.
    const size_t room = NAME_MAX_LENGTH - suffix.size();
    return name.substr(0, room) + suffix;
}

void make_name_unique(Server& server, Player& player) {
    bool taken = false;
    server.players.for_each([&](Player& other) {
        if (&other != &player && other.in_game() && other.name == player.name) taken = true;
    });
    if (taken) player.name = name_with_id(player.name, player.id);
}
