// Player names: the cleaning of a requested name and the suffix that keeps
// names apart.
#pragma once

#include <array>
#include <cstdint>
#include <string>

struct Server;
struct Player;

constexpr size_t NAME_MAX_LENGTH = 16;
inline constexpr const char* REPLACEMENT_NAME = "Deuce";

// The four banned fragments, lower case.
const std::array<std::string, 4>& banned_name_fragments();

// Replaces an empty name, one beginning with "#", one holding a byte that is
// neither a blank nor printable, or one containing a banned fragment (in any
// letter case) by the replacement name. True when it did.
bool clean_name(std::string& name);

// The name with the id appended in decimal, shortened first so that the whole
// stays within 16 characters.
std::string name_with_id(const std::string& name, uint8_t id);

// Appends the player's id when another player in the game has the same name.
void make_name_unique(Server& server, Player& player);
