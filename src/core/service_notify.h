// Tells a service manager how the server is doing, through its notification
// socket (NOTIFY_SOCKET). Without that variable every call does nothing.
#pragma once

#include <cstdint>
#include <string>

// Start-up is complete: the "Server started" line has been written. The
// status (as notify_status) goes with it.
void notify_ready(const std::string& status);
// The orderly shutdown has begun.
void notify_stopping();
// The loop is alive: a watchdog ping.
void notify_watchdog();
// The one-line state `systemctl status` shows; the text holds no line end.
void notify_status(const std::string& text);
// The watchdog period the manager keeps for this process (WATCHDOG_USEC,
// when WATCHDOG_PID is unset or names it), in microseconds; 0 for none.
uint64_t watchdog_period_us();
