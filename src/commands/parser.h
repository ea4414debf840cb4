// Turns one command line into a call of the command's handler: the command
// word, the arguments (whole or split), the permission check.
#pragma once

#include <cstdint>
#include <string_view>

struct Server;
struct Player;

// Runs one chat or console line. A word that names no command is ignored in
// silence; splitting and permission errors are answered with send_reply.
// `player` may be null only when from_console is true. The caller holds
// server.lock.
void run_command_line(Server& server, Player* player, std::string_view line, bool from_console);
