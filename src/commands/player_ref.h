// Naming a player in a command: "#" and the player's id, as in "#12".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

struct Server;
struct Player;

// The id a reference names, or nothing when the text is not one. After the
// "#" comes a decimal integer in the standard string-to-integer form (leading
// blanks and a sign allowed, at least one digit); its value, taken as
// unsigned, must be at most 255, so negative values fail. Anything after the
// number is ignored: "#3x" names player 3. Says nothing about whether such a
// player exists.
std::optional<uint8_t> parse_player_reference(std::string_view text);

// The record with that id, whatever its state, or null.
Player* find_player(Server& server, uint8_t id);
