/*
 * Formats system text and routes it to players as chat packets, or to the console. t_capture
 * points to the innermost ReplyCapture of the thread, which takes console replies in place of the
 * log. For an answer that comes later, the command fetches later_replies_here() on its own thread
 * and calls expect(); send_later_console_reply() may then run on another thread, and wait()
 * collects the text.
 */
#include "log/messages.h"

#include <cstdarg>
#include <string>

#include "core/server.h"
#include "log/log.h"
#include "protocol/packets.h"
#include "protocol/send.h"

namespace {

OutPacket system_message(uint8_t sender, bool marker, const std::string& text) {
    pkt::ChatMessage m;
    m.player_id = sender;
    m.chat_type = 2;
    if (marker) m.text.value.push_back(char(0xFF));
    m.text.value += text;
    return build_packet(m);
}

void log_info_text(const std::string& text) { log_info("%s", text.c_str()); }

thread_local ReplyCapture* t_capture = nullptr;

// A reply meant for the console operator only.
void console_reply_text(std::string text) {
    if (t_capture)
        t_capture->add(std::move(text));
    else
        log_info_text(text);
}

// Console text about something others saw as well: always logged.
void console_echo_text(const std::string& text) {
    log_info_text(text);
    if (t_capture) t_capture->add(text);
}

}  // namespace

// Captures must end on their own thread in reverse order of creation, as each puts back the outer_
// it found.
ReplyCapture::ReplyCapture() : outer_(t_capture) { t_capture = this; }
ReplyCapture::~ReplyCapture() { t_capture = outer_; }

// Has to come before the matching deliver(): the other way round pending_ stays at 1 and wait()
// uses up its whole limit.
void LaterReplies::expect() {
    std::lock_guard<std::mutex> guard(mutex_);
    ++pending_;
}

void LaterReplies::deliver(std::string text) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        lines_.push_back(std::move(text));
        // A reply nobody announced is kept, but must not take the unsigned count below zero, where
        // it would wrap.
        if (pending_ != 0) --pending_;
    }
    arrived_.notify_all();
}

std::vector<std::string> LaterReplies::wait(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(mutex_);
    // With nothing expected this returns at once. A reply that misses the limit stays in lines_
    // for another wait().
    arrived_.wait_for(guard, limit, [&] { return pending_ == 0; });
    return std::move(lines_);
}

std::shared_ptr<LaterReplies> later_replies_here() { return t_capture ? t_capture->later() : nullptr; }

// The shared pointer keeps the target alive after its capture has ended; without one, the capture
// of the thread running this gets the text before the log does.
void send_later_console_reply(const std::shared_ptr<LaterReplies>& later, const std::string& text) {
    if (later)
        later->deliver(text);
    else
        console_reply_text(text);
}

void send_console_reply(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = format_text(format, args);
    va_end(args);
    console_reply_text(std::move(text));
}

void send_console_copy(const char* format, ...) {
    if (!t_capture) return;
    va_list args;
    va_start(args, format);
    std::string text = format_text(format, args);
    va_end(args);
    t_capture->add(std::move(text));
}

void send_server_message(Server& server, Player& player, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = format_text(format, args);
    va_end(args);
    send_to(server, player, system_message(player.id, player.client_id == 'o', text));
}

void send_reply(Server& server, Player* player, bool from_console, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = format_text(format, args);
    va_end(args);
    if (from_console) {
        console_reply_text(std::move(text));
    } else if (player) {
        // The text is already formatted, so it goes through "%s": a percent sign in it must not be
        // read as a format again.
        send_server_message(server, *player, "%s", text.c_str());
    }
}

void broadcast_server_message(Server& server, bool echo_to_console, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = format_text(format, args);
    va_end(args);
    // Both variants are built once and shared by all recipients; the sink gets the unmarked one.
    OutPacket plain = system_message(33, false, text);
    OutPacket marked = system_message(33, true, text);
    if (echo_to_console) console_echo_text(text);
    tell_sink(server, plain);
    server.players.for_each([&](Player& p) {
        if (!p.in_game()) return;
        send_to(server, p, p.client_id == 'o' ? marked : plain);
    });
}

void send_staff_message(Server& server, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = format_text(format, args);
    va_end(args);
    console_echo_text(text);
    server.players.for_each([&](Player& p) {
        if (p.in_game() && p.is_staff()) send_server_message(server, p, "%s", text.c_str());
    });
}
