// The running server's ban list: its list, its file and its clock.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "bans/ban_store.h"

struct Server;

// ban_list_load on server.ban_list and server.bans_path, at start.
bool ban_list_load(Server& server, std::string* error);
// ban_check on server.ban_list and server.bans_path, at the server's time.
BanVerdict ban_check(Server& server, const std::array<uint8_t, 4>& ip);
