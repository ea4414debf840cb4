#include "log/log.h"

#include <cstdarg>
#include <cstring>
#include <ctime>
#include <string>

namespace {

constexpr size_t MESSAGE_BUFFER = 1024;
constexpr size_t TIMESTAMP_BUFFER = 64;

FILE* g_out = nullptr;

// A console line cut at the buffer would lose its closing colour reset and
// newline, and the next line would run on after it; the cut keeps them.
void keep_line_end(std::string& message, bool cut) {
    constexpr size_t end_len = sizeof(LOG_END) - 1;
    if (cut && message.size() >= end_len) message.replace(message.size() - end_len, end_len, LOG_END);
}

void write_line(FILE* stream, const char* text, size_t len) {
    fwrite(text, 1, len, stream);
    fflush(stream);
}

}  // namespace

std::string format_text(const char* format, va_list args, bool* cut) {
    char buffer[MESSAGE_BUFFER];
    int n = vsnprintf(buffer, sizeof buffer, format, args);
    if (n < 0) return {};
    size_t len = size_t(n) < sizeof buffer ? size_t(n) : sizeof buffer - 1;
    if (cut) *cut = size_t(n) != len;
    return std::string(buffer, len);
}

void log_set_output(FILE* out) { g_out = out; }
FILE* log_output() { return g_out ? g_out : stdout; }

void log_print(const char* format, ...) {
    time_t now = time(nullptr);
    tm local{};
    if (!localtime_r(&now, &local)) return;
    char stamp[TIMESTAMP_BUFFER];
    if (strftime(stamp, sizeof stamp, "%d/%m %H:%M:%S", &local) == 0) return;

    va_list args;
    va_start(args, format);
    bool cut = false;
    std::string message = format_text(format, args, &cut);
    va_end(args);
    keep_line_end(message, cut);

    // One formatted print, so the line reaches the output whole.
    std::string line = "\e[38;2;210;10;200m";
    line += stamp;
    line += "\e[0;37m ";
    line += message;
    write_line(log_output(), line.data(), line.size());
}

void log_error(FILE* stream, const char* format, ...) {
    va_list args;
    va_start(args, format);
    bool cut = false;
    std::string message = format_text(format, args, &cut);
    va_end(args);
    keep_line_end(message, cut);
    write_line(stream, message.data(), message.size());
}
