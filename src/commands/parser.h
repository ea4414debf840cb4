// Turns one command line into a call of the command's handler: the command
// word, the arguments (whole or split), the permission check.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

struct Server;
struct Player;

// Runs one chat or console line. A word that names no command is ignored in
// silence; splitting and permission errors are answered with send_reply.
// `player` may be null only when from_console is true. The caller holds
// server.lock.
void run_command_line(Server& server, Player* player, std::string_view line, bool from_console);

// A player reference: "#" and the id, e.g. "#12". Leading blanks and a sign
// before the number are allowed and text after it is ignored ("#3x" is 3);
// the value must lie in 0 to 255. Nullopt when malformed. Says nothing about
// whether such a player exists.
std::optional<uint8_t> parse_player_reference(std::string_view argument);
