// The protocol client as the tests call it. The client itself lives in
// client/game_client.h, a library of its own that operator tools link too.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "client/game_client.h"
#include "protocol/codec.h"
#include "protocol/packets.h"

using TestClient = GameClient;

// The next system message the client receives (chat type 2), skipping other
// chat; nullopt when none comes within 5 s.
inline std::optional<std::string> next_system_text(TestClient& client) {
    for (int i = 0; i < 100; ++i) {
        auto r = client.wait_for(pkt::ID_CHAT_MESSAGE, std::chrono::seconds(5));
        if (!r) return std::nullopt;
        auto m = decode_packet<pkt::ChatMessage>(r->bytes);
        if (m.chat_type == 2) return m.text.value;
    }
    return std::nullopt;
}
