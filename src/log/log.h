// Console log lines. Every function takes a printf-style format; text from
// players or the console is only ever an argument to a "%s" in a fixed format.
// Text sent to players is in log/messages.h.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

// The level prefixes, written before the format so that it stays one literal:
// log_print(LOG_WARNING "Server full. Kicking player%s", LOG_END).
#define LOG_STATUS "\e[0;32mSTATUS: "
#define LOG_INFO "\e[0;36mINFO: "
#define LOG_WARNING "\e[0;33mWARNING: "
#define LOG_ERROR "\e[0;31mERROR: "
// Every caller passes this as the argument of the final "%s".
#define LOG_END "\e[0;37m\n"

#define TESSARK_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

// One timestamped line to standard output (STATUS, INFO and WARNING lines).
void log_print(const char* format, ...) TESSARK_PRINTF(1, 2);
// An untimestamped line to the given stream (ERROR lines; callers pass stderr).
void log_error(FILE* stream, const char* format, ...) TESSARK_PRINTF(2, 3);

// Where log_print writes (standard output unless changed, for tests).
void log_set_output(FILE* out);
FILE* log_output();

// Formats into the 1024-byte message buffer; longer text is cut at 1023 bytes,
// and cut (when given) tells whether it was.
std::string format_text(const char* format, va_list args, bool* cut = nullptr) TESSARK_PRINTF(1, 0);
