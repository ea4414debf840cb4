#include "core/service_notify.h"

#include <systemd/sd-daemon.h>

// A failed notification changes nothing for the game; the manager's own
// timeouts then take over.
void notify_ready() { sd_notify(0, "READY=1\nSTATUS=Server started"); }

void notify_stopping() { sd_notify(0, "STOPPING=1\nSTATUS=Shutting down"); }
