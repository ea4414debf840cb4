// Console log lines. Every function takes a printf-style format; text from
// players or the console is only ever an argument to a "%s" in a fixed format.
// Text sent to players is in log/messages.h.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>

#include "log/log_line.h"

#define TESSARK_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

// One timestamped line to standard output (STATUS, INFO and WARNING lines).
void log_print(const char* format, ...) TESSARK_PRINTF(1, 2);
void log_vprint(const char* format, va_list args) TESSARK_PRINTF(1, 0);
// A line to the given stream (ERROR lines; callers pass stderr), without a
// time stamp on a terminal and with one elsewhere.
void log_error(FILE* stream, const char* format, ...) TESSARK_PRINTF(2, 3);
// Bytes written as they are to standard output, in order with the log lines.
void log_text(std::string_view text);

// One line of a level: the level's prefix before the format and the line end
// after it, so that each call writes only its own words and the format stays
// one literal that the compiler checks: log_warning("Server full. Kicking player").
#define log_status(format, ...) log_print(LOG_STATUS format "%s" __VA_OPT__(, ) __VA_ARGS__, LOG_END)
#define log_info(format, ...) log_print(LOG_INFO format "%s" __VA_OPT__(, ) __VA_ARGS__, LOG_END)
#define log_warning(format, ...) log_print(LOG_WARNING format "%s" __VA_OPT__(, ) __VA_ARGS__, LOG_END)
// An ERROR line, to standard error.
#define log_failure(format, ...) log_error(stderr, LOG_ERROR format "%s" __VA_OPT__(, ) __VA_ARGS__, LOG_END)

// Each line takes the form of the output it goes to (log/log_line.h): as
// formatted on a terminal, without colour codes on a pipe or in a file, with
// its priority in the journal.

// Lines to standard output and standard error go through the log queue
// (log/log_queue.h) while its writer runs, and are written at once otherwise.

// Where log_print writes (standard output unless changed, for tests, which
// are then always written at once, in the form of that file's kind).
void log_set_output(FILE* out);
FILE* log_output();
// Where log_error lines for standard error go instead, when set (fuzzing).
void log_set_error_output(FILE* out);

// The message with every control byte shown as \xHH, except tabs, the colour
// codes it starts with and the line end ("\n", after its colour reset): text
// from players cannot ring the operator's bell or draw over a line. Controls
// of both sets count: C0 and DEL, and C1 (0x80 to 0x9f) both as a single byte
// and written in UTF-8 (0xc2 0x80 to 0xc2 0x9f). A byte in that range that
// belongs to a well-formed UTF-8 character is part of the character and stays,
// as does every other byte from 0xa0 up.
std::string escape_controls(std::string_view message);

// Formats into the 1024-byte message buffer; longer text is cut at 1023 bytes,
// and cut (when given) tells whether it was.
std::string format_text(const char* format, va_list args, bool* cut = nullptr) TESSARK_PRINTF(1, 0);
