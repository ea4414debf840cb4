#include "log/log.h"

#include <cstdarg>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/server.h"
#include "protocol/packets.h"
#include "protocol/send.h"

namespace {

constexpr size_t MESSAGE_BUFFER = 1024;
constexpr size_t TIMESTAMP_BUFFER = 64;

FILE* g_out = nullptr;

// Formats into the 1024-byte message buffer; longer text is cut at 1023.
std::string format_message(const char* format, va_list args, bool* cut = nullptr) TESSARK_PRINTF(1, 0);
std::string format_message(const char* format, va_list args, bool* cut) {
    char buffer[MESSAGE_BUFFER];
    int n = vsnprintf(buffer, sizeof buffer, format, args);
    if (n < 0) return {};
    size_t len = size_t(n) < sizeof buffer ? size_t(n) : sizeof buffer - 1;
    if (cut) *cut = size_t(n) != len;
    return std::string(buffer, len);
}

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

OutPacket system_message(uint8_t sender, bool marker, const std::string& text) {
    pkt::ChatMessage m;
    m.player_id = sender;
    m.chat_type = 2;
    if (marker) m.text.value.push_back(char(0xFF));
    m.text.value += text;
    return build_packet(m);
}

void log_info_text(const std::string& text) { log_print("\e[0;36mINFO: %s%s", text.c_str(), LOG_END); }

}  // namespace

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
    std::string message = format_message(format, args, &cut);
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
    std::string message = format_message(format, args, &cut);
    va_end(args);
    keep_line_end(message, cut);
    write_line(stream, message.data(), message.size());
}

void send_server_message(Server& server, Player& player, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = format_message(format, args);
    va_end(args);
    send_to(server, player, system_message(player.id, player.client_id == 'o', text));
}

void send_reply(Server& server, Player* player, bool from_console, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = format_message(format, args);
    va_end(args);
    if (from_console) {
        log_info_text(text);
    } else if (player) {
        send_server_message(server, *player, "%s", text.c_str());
    }
}

void broadcast_server_message(Server& server, bool echo_to_console, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = format_message(format, args);
    va_end(args);
    OutPacket plain = system_message(33, false, text);
    OutPacket marked = system_message(33, true, text);
    if (echo_to_console) log_info_text(text);
    server.players.for_each([&](Player& p) {
        if (!p.in_game()) return;
        send_to(server, p, p.client_id == 'o' ? marked : plain);
    });
}

void send_staff_message(Server& server, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = format_message(format, args);
    va_end(args);
    send_reply(server, nullptr, true, "%s", text.c_str());
    server.players.for_each([&](Player& p) {
        if (p.in_game() && p.is_staff()) send_server_message(server, p, "%s", text.c_str());
    });
}
