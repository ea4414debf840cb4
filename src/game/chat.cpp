/*
 * Takes one chat line through its checks, then runs it as a command or relays it. The order
 * carries the rules: spam is counted before the pace check, so lines refused as too fast still
 * lead to a mute, and the mute is tested after the command branch, so it silences chat only. The
 * spam window, last accepted time and mute are kept on the Player between lines.
 */
#include "game/chat.h"

#include <string>

#include "commands/parser.h"
#include "core/server.h"
#include "events/emit.h"
#include "log/client_warnings.h"
#include "log/log.h"
#include "log/messages.h"
#include "protocol/identity.h"
#include "protocol/packets.h"
#include "protocol/send.h"

namespace {

// This and CHAT_PACE_NS are one nanosecond short because they are compared with '>': a window is
// over at exactly 2 s, and the next line passes at exactly 400 ms.
constexpr uint64_t SPAM_WINDOW_NS = 1'999'999'999ull;
constexpr uint8_t SPAM_LIMIT = 4;  // more lines than this in one window mute
constexpr uint64_t CHAT_PACE_NS = 399'999'999ull;
constexpr uint32_t CHAT_TEXT_MAX = 2048;

enum ChatType : uint8_t { CHAT_GLOBAL = 0, CHAT_TEAM = 1, CHAT_SYSTEM = 2 };

// Takes the raw byte from the client, since the log line is written before the type is checked: a
// 7 is logged as "Unknown".
const char* chat_label(uint8_t type) {
    switch (type) {
        case CHAT_GLOBAL:
            return "Global";
        case CHAT_TEAM:
            return "Team";
        case CHAT_SYSTEM:
            return "System";
        default:
            return "Unknown";
    }
}

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Bytes 0x09 to 0x1F and 0x7F; control bytes below 0x09 and bytes from 0x80 on are let through.
bool unreadable(const std::string& text) {
    for (char c : text) {
        // Signed whatever the platform's char is: 0xE9 becomes -23, fails v > 8 and is let
        // through.
        const signed char v = static_cast<signed char>(c);
        if (v > 8 && c != ' ' && !(v >= 0x21 && v <= 0x7E)) return true;
    }
    return false;
}

// What the log shows: a login line stops after its command word, so the password stays out.
std::string loggable(const std::string& text) {
    if (text.empty() || text[0] != '/') return text;
    size_t end = 0;
    while (end < text.size() && !is_white_space(text[end])) ++end;
    std::string word = text.substr(0, end);
    std::string lowered = word;
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    // Only the comparison ignores case; the word is logged as typed, so "/LOGIN abc" shows as
    // "/LOGIN".
    return lowered == "/login" ? word : text;
}

// Counts the line towards the spam window; mutes on too many.
void spam_check(Server& server, Player& player, uint64_t now) {
    // The window is fixed from the line that opened it, not sliding. That line sets the count to 0
    // and is not counted itself, so the next four pass and the sixth line within 2 s mutes.
    if (now - player.spam_window_start_ns > SPAM_WINDOW_NS || player.muted || player.is_staff()) {
        player.spam_count = 0;
        player.spam_window_start_ns = now;
        return;
    }
    if (++player.spam_count <= SPAM_LIMIT) return;
    send_staff_message(server, "WARNING: Player %s (#%d) is trying to spam. Muting.", player.name.c_str(), player.id);
    send_server_message(server, player,
                        "SERVER: You have been muted for excessive spam. If you feel like this is a mistake "
                        "contact staff via /admin command");
    player.muted = 1;
    player.spam_count = 0;
}

}  // namespace

void on_chat_message(Server& server, Player& player, Stream& stream) {
    if (server.connected_count == 0) return;
    const uint8_t sent_id = stream.read_u8();
    const uint8_t type = stream.read_u8();
    std::string text = stream.read_tail(CHAT_TEXT_MAX);
    // Ends the text at its first NUL; without one, find() gives npos and the whole text stays.
    text = text.substr(0, text.find('\0'));
    check_sent_id(server, player, sent_id, id_word::MESSAGE);

    const uint64_t now = server.now_ns();
    spam_check(server, player, now);

    // A refused line leaves last_chat_ns alone, so the wait runs from the last accepted one: after
    // a line accepted at 0 ms, one at 300 ms is refused and one at 450 ms passes.
    if (now - player.last_chat_ns > CHAT_PACE_NS) {
        player.last_chat_ns = now;
    } else if (!player.is_staff()) {
        send_server_message(server, player,
                            "WARNING: You sent last message too fast and thus was not sent out to players");
        return;
    }

    // Comes before the log line below, so a line end in the text cannot split a log entry.
    if (unreadable(text)) {
        send_server_message(server, player,
                            "WARNING: The message you sent contained unreadable characters and thus was ignored");
        log_warning_from(server, player,
                         "Player %s (#%hhu) tried to send message containing unreadable character. "
                         "Message ignored",
                         player.name.c_str(), player.id);
        return;
    }

    log_info("Player %s (#%hhu) (%s) said: %s", player.name.c_str(), player.id, chat_label(type),
             loggable(text).c_str());

    if (!text.empty() && text[0] == '/') {
        // Commands run even for a muted player, and are never relayed as chat.
        run_command_line(server, &player, text, false);
        return;
    }
    if (player.muted) return;
    // A client may not send the System type or an unknown one: such a line has been logged but
    // goes to nobody.
    if (type != CHAT_GLOBAL && type != CHAT_TEAM) return;
    // Emitted before the packet is built, so a false result stops the relay before anyone is told.
    if (!emit_chat(server, player, type, text)) return;

    pkt::ChatMessage message;
    // The server's own id for the sender, not the sent_id the client claimed.
    message.player_id = player.id;
    message.chat_type = type;
    message.text.value = text;
    // The text was cut before its NUL, so one is put back for the packet.
    message.text.value.push_back('\0');
    const OutPacket packet = build_packet(message);
    // A spectator in the game reads global chat and the spectators' team chat.
    if (type == CHAT_GLOBAL || player.team == TEAM_SPECTATOR) tell_sink(server, packet);
    // The sender is not left out: in the game, it gets its own line back.
    server.players.for_each([&](Player& p) {
        if (!p.in_game()) return;
        if (type == CHAT_TEAM && p.team != player.team) return;
        send_to(server, p, packet);
    });
}
