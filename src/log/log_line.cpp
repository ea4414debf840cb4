/*
 * Puts the local time, in its own colour, before a message and adds no line end.
 */
#include "log/log_line.h"

#include <ctime>

namespace {

constexpr size_t TIMESTAMP_BUFFER = 64;

}  // namespace

std::string timestamped_line(std::string_view message) {
    time_t now = time(nullptr);
    tm local{};
    if (!localtime_r(&now, &local)) return {};
    char stamp[TIMESTAMP_BUFFER];
    // A zero return leaves the buffer's contents unspecified, so stamp must not be used.
    if (strftime(stamp, sizeof stamp, "%d/%m %H:%M:%S", &local) == 0) return {};
    std::string line = "\e[38;2;210;10;200m";
    line += stamp;
    line += "\e[0;37m ";
    line += message;
    return line;
}
