// Reading log output in tests: lines split whole, the coloured timestamp
// that log_print puts in front of every line on a terminal, and the form
// lines take on a pipe or in a file.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "log/log.h"

// Length of the "\e[38;2;210;10;200mDD/MM HH:MM:SS\e[0;37m " prefix at the
// start of line, or 0 when the line does not start with one.
inline size_t timestamp_length(const std::string& line) {
    static const std::string open = "\e[38;2;210;10;200m", close = "\e[0;37m ";
    static const char shape[] = "00/00 00:00:00";  // 0 marks a digit
    if (line.compare(0, open.size(), open) != 0) return 0;
    size_t at = open.size();
    for (size_t i = 0; shape[i]; ++i, ++at) {
        if (at >= line.size()) return 0;
        unsigned char c = static_cast<unsigned char>(line[at]);
        if (shape[i] == '0' ? !std::isdigit(c) : c != static_cast<unsigned char>(shape[i])) return 0;
    }
    if (line.compare(at, close.size(), close) != 0) return 0;
    return at + close.size();
}

// Length of the "2027-01-02T06:28:18+00:00 " prefix (local time, date and
// zone) that every line has on a pipe or in a file, or 0 when the line does
// not start with one.
inline size_t plain_stamp_length(const std::string& line) {
    static const char shape[] = "0000-00-00T00:00:00+00:00 ";  // 0 marks a digit, + a sign
    if (line.size() < sizeof shape - 1) return 0;
    for (size_t i = 0; shape[i]; ++i) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        bool fits = shape[i] == '0' ? std::isdigit(c) != 0 : shape[i] == '+' ? c == '+' || c == '-' : c == shape[i];
        if (!fits) return 0;
    }
    return sizeof shape - 1;
}

// The text as a pipe or a file shows it: without its colour codes
// ("\e[0;32mSTATUS: up\e[0;37m\n" reads "STATUS: up\n").
inline std::string piped(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\e' && i + 1 < text.size() && text[i + 1] == '[') {
            size_t end = text.find('m', i + 2);
            if (end == std::string::npos) break;
            i = end;
            continue;
        }
        out += text[i];
    }
    return out;
}

// The text split after every "\n" (each line keeps its newline).
inline std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        size_t stop = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(start, stop - start));
        start = stop;
    }
    return lines;
}

// The lines of a pipe's text without the time stamp each one starts with.
inline std::string without_stamps(const std::string& text) {
    std::string out;
    for (const std::string& line : split_lines(text)) out += line.substr(plain_stamp_length(line));
    return out;
}

// What a call wrote: its log lines (to a file, in the terminal form the unit
// tests use) without their time stamps, and what went to standard error.
struct LoggedLines {
    std::vector<std::string> lines;
    std::string errors;
    size_t unstamped = 0;  // lines that did not start with a time stamp
};

template <class F>
LoggedLines logged_by(F&& call) {
    FILE* f = tmpfile();
    log_set_output(f);
    testing::internal::CaptureStderr();
    call();
    LoggedLines r;
    r.errors = testing::internal::GetCapturedStderr();
    log_set_output(nullptr);
    rewind(f);
    std::string all;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) all.append(buf, n);
    fclose(f);
    for (const std::string& line : split_lines(all)) {
        const size_t stamp = timestamp_length(line);
        r.unstamped += stamp == 0;
        r.lines.push_back(line.substr(stamp));
    }
    return r;
}
