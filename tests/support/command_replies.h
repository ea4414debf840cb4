// Reading what commands answered in unit tests: the system messages a player
// received and the INFO lines the console log shows.
#pragma once

#include <string>
#include <vector>

#include "fixture.h"
#include "log_lines.h"
#include "protocol/packets.h"

// The texts of the system messages sent to one player, in order, without the
// marker byte that "o" clients get.
inline std::vector<std::string> system_texts(const TestServer& t, uint8_t id) {
    std::vector<std::string> out;
    for (const SentPacket& sp : t.sent_to(id, pkt::ID_CHAT_MESSAGE)) {
        pkt::ChatMessage m = decode_packet<pkt::ChatMessage>(sp.bytes);
        if (m.chat_type != 2) continue;
        std::string text = m.text.value;
        if (!text.empty() && text[0] == char(0xFF)) text.erase(0, 1);
        out.push_back(text);
    }
    return out;
}

// The text of every INFO line of a log, without timestamp, prefix and line end.
inline std::vector<std::string> info_lines(const std::string& log) {
    static const std::string prefix = "\e[0;36mINFO: ", end = "\e[0;37m\n";
    std::vector<std::string> out;
    for (std::string line : split_lines(log)) {
        line.erase(0, timestamp_length(line));
        if (line.compare(0, prefix.size(), prefix) != 0) continue;
        line.erase(0, prefix.size());
        if (line.size() >= end.size() && line.compare(line.size() - end.size(), end.size(), end) == 0)
            line.resize(line.size() - end.size());
        out.push_back(line);
    }
    return out;
}
