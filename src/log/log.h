// Console log lines and text sent to players. Every function takes a
// printf-style format; text from players or the console is only ever an
// argument to a "%s" in a fixed format.
#pragma once

#include <cstdio>

struct Server;
struct Player;

// Every caller passes this as the argument of the final "%s".
#define LOG_END "\e[0;37m\n"

#define TESSARK_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

// One timestamped line to standard output (STATUS, INFO and WARNING lines).
void log_print(const char* format, ...) TESSARK_PRINTF(1, 2);
// An untimestamped line to the given stream (ERROR lines; callers pass stderr).
void log_error(FILE* stream, const char* format, ...) TESSARK_PRINTF(2, 3);

// System text to one player.
void send_server_message(Server& server, Player& player, const char* format, ...) TESSARK_PRINTF(3, 4);
// The answer to a command: the console log when it came from the console,
// otherwise a system message to the player (who may be null for the console).
void send_reply(Server& server, Player* player, bool from_console, const char* format, ...) TESSARK_PRINTF(4, 5);
// System text to every player in the game, and to the console when asked.
void broadcast_server_message(Server& server, bool echo_to_console, const char* format, ...) TESSARK_PRINTF(3, 4);
// System text to the console and to every staff member in the game.
void send_staff_message(Server& server, const char* format, ...) TESSARK_PRINTF(2, 3);

// Where log_print writes (standard output unless changed, for tests).
void log_set_output(FILE* out);
FILE* log_output();
