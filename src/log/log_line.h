// What a log line looks like: its level prefix and its time stamp.
#pragma once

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

// The coloured local time followed by the message, as log_print writes it;
// empty when the time cannot be converted.
std::string timestamped_line(std::string_view message);
