#include "bans/ban_gate.h"

#include "core/server.h"

bool ban_list_load(Server& server, std::string* error) {
    return ban_list_load(server.ban_list, server.bans_path, error);
}

BanVerdict ban_check(Server& server, const std::array<uint8_t, 4>& ip) {
    return ban_check(server.ban_list, server.bans_path, server.now_ns(), ip);
}
