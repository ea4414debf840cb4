// What a log line looks like: its level prefix, its time stamp, and the form
// it takes on each kind of output.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

// The level prefixes, written before the format so that it stays one literal;
// the per-level calls of log/log.h (log_warning and the others) put them there.
#define LOG_STATUS "\e[0;32mSTATUS: "
#define LOG_INFO "\e[0;36mINFO: "
#define LOG_WARNING "\e[0;33mWARNING: "
#define LOG_ERROR "\e[0;31mERROR: "
// Every caller passes this as the argument of the final "%s".
#define LOG_END "\e[0;37m\n"

// How lines are written to one output. Messages are always formatted with
// their colour codes; each output gets them in its own form.
enum class LogForm : uint8_t {
    // A terminal: the colours, the time of day "DD/MM HH:MM:SS" before
    // STATUS, INFO and WARNING lines, ERROR lines without a time.
    Terminal,
    // A pipe or a file: no colour codes, and every line, ERROR lines too,
    // after the local time with its date and zone: "2027-01-02T06:28:18+00:00 ".
    Plain,
    // The journal: no colour codes and no time stamp (the journal stamps
    // every line itself), the line's priority first: "<4>WARNING: ...".
    Journal,
};

// Whether lines carry colour: as the output suits (a terminal's only), or
// on every output, or on none.
enum class LogColour : uint8_t { Auto, Always, Never };

void log_set_colour(LogColour colour);
LogColour log_color();

// The form for lines written to the descriptor: the journal's when
// JOURNAL_STREAM names it, whatever the colour setting (the journal keeps a
// line with escape codes as binary data); otherwise as the setting says.
LogForm log_form_of(int fd);

// Where a line comes from: log_print's lines (standard output) carry the time
// of day on a terminal, log_error's (standard error) do not. A line without a
// level word has the priority of its stream in the journal.
enum class LineSource : uint8_t { Print, Error };

// The journal priority (syslog level) of a message, from its level word:
// ERROR 3, WARNING 4, STATUS 5 (notice: start, stop, map loads), INFO 6;
// without one, 6 for log_print's lines and 3 for log_error's.
int line_priority(std::string_view message, LineSource source);

// The message (as formatted: level colour, level word, text, LOG_END) in the
// output's form, with the time `now`. Empty when a line of log_print cannot
// convert its time (it is then not written at all).
std::string form_line(LogForm form, LineSource source, std::string_view message, time_t now);

// The coloured local time followed by the message, as log_print writes it on
// a terminal; empty when the time cannot be converted.
std::string timestamped_line(std::string_view message);
// The local time as the plain form shows it, "2027-01-02T06:28:18+00:00";
// empty when it cannot be converted.
std::string plain_time_stamp(time_t now);

// Length of the colour codes ("\e[...m") at the start of text.
size_t leading_colours(std::string_view text);
