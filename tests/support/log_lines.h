// Reading log output in tests: lines split whole, and the coloured
// timestamp that log_print puts in front of every line.
#pragma once

#include <cctype>
#include <string>
#include <vector>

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
