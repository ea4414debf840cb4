// Warnings that a client causes at will (packets naming another player,
// unknown packet ids, impossible hits): at most CLIENT_WARNINGS_PER_SECOND
// lines per client and second, so one client cannot flood the log. What is
// held back is counted and reported in one line once its second is over.
#pragma once

#include <cstdint>

#include "log/log.h"

struct Server;
struct Player;

// Far above what any client causes in normal play, where these lines are
// rare; low enough that 32 flooding clients write a few kilobytes a second.
constexpr uint32_t CLIENT_WARNINGS_PER_SECOND = 10;
constexpr uint64_t CLIENT_WARNING_WINDOW_NS = 1'000'000'000;

// A warning line caused by the player's packets, within the player's budget.
void log_client_warning(Server& server, Player& player, const char* format, ...) TESSARK_PRINTF(3, 4);
// The same with the WARNING prefix and the line end put around the format, as
// log_warning does (log/log.h).
#define log_warning_from(server, player, format, ...) \
    log_client_warning(server, player, LOG_WARNING format "%s" __VA_OPT__(, ) __VA_ARGS__, LOG_END)

// Once per pass: the count of what was held back, when its second is over.
void client_warnings_step(Server& server, Player& player);
// When client_warnings_step next has a held count to report, or UINT64_MAX.
uint64_t client_warnings_next_due_ns(const Player& player, uint64_t now_ns);
// When the player leaves: the count of what was held back, at once.
void client_warnings_flush(Player& player);
