#include "core/service_notify.h"

#include <systemd/sd-daemon.h>

// A failed notification changes nothing for the game; the manager's own
// timeouts then take over.
void notify_ready(const std::string& status) { sd_notify(0, ("READY=1\nSTATUS=" + status).c_str()); }

void notify_stopping() { sd_notify(0, "STOPPING=1\nSTATUS=Shutting down"); }

void notify_watchdog() { sd_notify(0, "WATCHDOG=1"); }

void notify_status(const std::string& text) { sd_notify(0, ("STATUS=" + text).c_str()); }

uint64_t watchdog_period_us() {
    uint64_t period = 0;
    return sd_watchdog_enabled(0, &period) > 0 ? period : 0;
}
