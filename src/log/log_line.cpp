#include "log/log_line.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace {

constexpr size_t TIMESTAMP_BUFFER = 64;

std::atomic<LogColour> g_colour{LogColour::Auto};

bool is_sgr_char(char c) { return (c >= '0' && c <= '9') || c == ';'; }

// Reads the decimal number at text, moving text past it; false when there is none.
bool read_number(const char*& text, unsigned long long& out) {
    char* end = nullptr;
    if (*text < '0' || *text > '9') return false;
    out = std::strtoull(text, &end, 10);
    text = end;
    return true;
}

// The service manager names the stream it connected to the journal in
// JOURNAL_STREAM ("device:inode"); an output with other numbers is not it,
// even when the variable was inherited from a parent that runs under it.
bool is_journal(int fd) {
    const char* text = std::getenv("JOURNAL_STREAM");
    if (!text) return false;
    unsigned long long device = 0, inode = 0;
    if (!read_number(text, device) || *text++ != ':' || !read_number(text, inode) || *text != '\0') return false;
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    return static_cast<unsigned long long>(st.st_dev) == device && static_cast<unsigned long long>(st.st_ino) == inode;
}

bool starts_with(std::string_view text, std::string_view start) { return text.substr(0, start.size()) == start; }

// The message without its colour codes: the level's at the start and the
// reset before the newline at the end.
std::string without_colours(std::string_view message) {
    constexpr std::string_view end = LOG_END;
    std::string_view body = message.substr(leading_colours(message));
    std::string out;
    if (body.size() >= end.size() && body.substr(body.size() - end.size()) == end) {
        out.reserve(body.size());
        out.append(body.substr(0, body.size() - end.size()));
        out += '\n';
    } else {
        out.assign(body);
    }
    return out;
}

std::string terminal_line(std::string_view message, time_t now) {
    tm local{};
    if (!localtime_r(&now, &local)) return {};
    char stamp[TIMESTAMP_BUFFER];
    if (strftime(stamp, sizeof stamp, "%d/%m %H:%M:%S", &local) == 0) return {};
    std::string line = "\e[38;2;210;10;200m";
    line += stamp;
    line += "\e[0;37m ";
    line += message;
    return line;
}

LogForm form_by_setting(int fd) {
    if (is_journal(fd)) return LogForm::Journal;
    switch (g_colour.load(std::memory_order_relaxed)) {
        case LogColour::Always:
            return LogForm::Terminal;
        case LogColour::Never:
            return LogForm::Plain;
        case LogColour::Auto:
            break;
    }
    return isatty(fd) ? LogForm::Terminal : LogForm::Plain;
}

}  // namespace

size_t leading_colours(std::string_view text) {
    size_t at = 0;
    while (at + 2 < text.size() && text[at] == '\e' && text[at + 1] == '[') {
        size_t end = at + 2;
        while (end < text.size() && is_sgr_char(text[end])) ++end;
        if (end >= text.size() || text[end] != 'm') break;
        at = end + 1;
    }
    return at;
}

void log_set_colour(LogColour colour) { g_colour.store(colour, std::memory_order_relaxed); }
LogColour log_color() { return g_colour.load(std::memory_order_relaxed); }

LogForm log_form_of(int fd) {
    // Looking at the output must not change the errno a caller logs and then reads.
    const int saved_errno = errno;
    const LogForm form = form_by_setting(fd);
    errno = saved_errno;
    return form;
}

int line_priority(std::string_view message, LineSource source) {
    const std::string_view body = message.substr(leading_colours(message));
    if (starts_with(body, "ERROR: ")) return 3;
    if (starts_with(body, "WARNING: ")) return 4;
    if (starts_with(body, "STATUS: ")) return 5;
    if (starts_with(body, "INFO: ")) return 6;
    return source == LineSource::Error ? 3 : 6;
}

std::string plain_time_stamp(time_t now) {
    tm local{};
    if (!localtime_r(&now, &local)) return {};
    char stamp[TIMESTAMP_BUFFER];
    if (strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S%z", &local) == 0) return {};
    std::string text = stamp;
    // "%z" gives "+0000"; the zone is written "+00:00", as the rest is in its extended form.
    if (text.size() >= 5 && (text[text.size() - 5] == '+' || text[text.size() - 5] == '-'))
        text.insert(text.size() - 2, 1, ':');
    return text;
}

std::string timestamped_line(std::string_view message) { return terminal_line(message, time(nullptr)); }

std::string form_line(LogForm form, LineSource source, std::string_view message, time_t now) {
    // Nothing formatted: nothing to stamp or to give a priority.
    if (message.empty() && form != LogForm::Terminal) return {};
    switch (form) {
        case LogForm::Terminal:
            return source == LineSource::Print ? terminal_line(message, now) : std::string(message);
        case LogForm::Plain: {
            std::string stamp = plain_time_stamp(now);
            // An error is written even when its time cannot be; a log_print line is not, as on a terminal.
            if (stamp.empty()) return source == LineSource::Error ? without_colours(message) : std::string();
            return stamp + ' ' + without_colours(message);
        }
        case LogForm::Journal:
            return '<' + std::to_string(line_priority(message, source)) + '>' + without_colours(message);
    }
    return std::string(message);
}
