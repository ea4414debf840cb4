// Turns one command line into a call of the command's handler: the command
// word, the arguments (whole or split), the permission check.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct Server;
struct Player;

// Runs one chat or console line. A word that names no command is ignored in
// silence in chat and answered "Unknown command: WORD" at the console (a
// blank line is not answered); splitting and permission errors are answered
// with send_reply. `player` may be null only when from_console is true. The
// caller holds server.lock. False when the line named no command.
bool run_command_line(Server& server, Player* player, std::string_view line, bool from_console);

// The word of the line that the registry is searched for: the first word
// after any white space, at most 1000 bytes, lower-cased after its first byte.
std::string command_word(std::string_view line);
