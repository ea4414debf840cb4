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

// Length of the well-formed UTF-8 sequence of two to four bytes that starts
// at text[i], or 0 when none does (the ranges of each byte as the standard
// sets them: no overlong forms, no surrogates, nothing past U+10FFFF).
size_t utf8_sequence(std::string_view text, size_t i) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    size_t n = 0;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (text.size() - i < n) return 0;
    for (size_t k = 1; k < n; ++k) {
        const unsigned char c = static_cast<unsigned char>(text[i + k]);
        if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) return 0;
    }
    return n;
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
    const std::string_view body = message.substr(head, message.size() - head - tail);
    std::string out(message.substr(0, head));
    out.reserve(message.size());
    auto escape = [&out](unsigned char c) {
        char escaped[5];
        std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
        out += escaped;
    };
    for (size_t i = 0; i < body.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(body[i]);
        if (c < 0x80) {
            if ((c < 0x20 && c != '\t') || c == 0x7F)
                escape(c);
            else
                out += char(c);
            continue;
        }
        const size_t n = utf8_sequence(body, i);
        if (n == 2 && c == 0xC2 && static_cast<unsigned char>(body[i + 1]) <= 0x9F) {
            // A C1 control written in UTF-8, which terminals honour as well.
            escape(c);
            escape(static_cast<unsigned char>(body[i + 1]));
            ++i;
        } else if (n != 0) {
            out += body.substr(i, n);
            i += n - 1;
        } else if (c <= 0x9F) {
            escape(c);  // a C1 control as a single byte, outside any character
        } else {
            out += char(c);
        }
    }
    out += message.substr(message.size() - tail);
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
