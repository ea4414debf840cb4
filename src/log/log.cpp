#include "log/log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <ctime>
#include <string>

#include "log/log_queue.h"

namespace {

constexpr size_t MESSAGE_BUFFER = 1024;

FILE* g_out = nullptr;
FILE* g_err = nullptr;

// A console line cut at the buffer would lose its closing colour reset and
// newline, and the next line would run on after it; the cut keeps them.
void keep_line_end(std::string& message, bool cut) {
    constexpr size_t end_len = sizeof(LOG_END) - 1;
    if (cut && message.size() >= end_len) message.replace(message.size() - end_len, end_len, LOG_END);
}

void write_now(FILE* stream, const std::string& text) {
    fwrite(text.data(), 1, text.size(), stream);
    fflush(stream);
}

// Standard output and standard error go through the queue while its writer
// runs; anything else (a test's file) is written at once.
void emit(FILE* stream, std::string text) {
    if (text.empty()) return;
    if (stream == stdout || stream == stderr) {
        // What the stdio buffer holds goes first, to keep the order.
        fflush(stream);
        if (log_queue().push(fileno(stream), text)) return;
    }
    write_now(stream, text);
}

// Length of the line end that is kept: the reset and newline every caller
// passes, or a bare newline.
size_t line_end(std::string_view text) {
    constexpr std::string_view end = LOG_END;
    if (text.size() >= end.size() && text.substr(text.size() - end.size()) == end) return end.size();
    if (!text.empty() && text.back() == '\n') return 1;
    return 0;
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

std::string escape_controls(std::string_view message) {
    const size_t head = leading_colours(message);
    const size_t tail = message.size() > head ? line_end(message.substr(head)) : 0;
    const size_t body_end = message.size() - tail;
    std::string out(message.substr(0, head));
    out.reserve(message.size());
    for (size_t i = head; i < body_end; ++i) {
        const unsigned char c = static_cast<unsigned char>(message[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7F) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += char(c);
        }
    }
    out += message.substr(body_end);
    return out;
}

void log_set_output(FILE* out) { g_out = out; }
void log_set_error_output(FILE* out) { g_err = out; }
FILE* log_output() { return g_out ? g_out : stdout; }

void log_vprint(const char* format, va_list args) {
    bool cut = false;
    std::string message = format_text(format, args, &cut);
    keep_line_end(message, cut);
    FILE* out = log_output();
    // One piece, so the line reaches the output whole; in the form that output takes.
    emit(out, form_line(log_form_of(fileno(out)), LineSource::Print, escape_controls(message), time(nullptr)));
}

void log_print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    log_vprint(format, args);
    va_end(args);
}

void log_error(FILE* stream, const char* format, ...) {
    va_list args;
    va_start(args, format);
    bool cut = false;
    std::string message = format_text(format, args, &cut);
    va_end(args);
    keep_line_end(message, cut);
    FILE* out = stream == stderr && g_err ? g_err : stream;
    emit(out, form_line(log_form_of(fileno(out)), LineSource::Error, escape_controls(message), time(nullptr)));
}

void log_text(std::string_view text) { emit(log_output(), std::string(text)); }
