// The loop's side of the reports that leave the process. Every pass, under
// the lock: the service manager's watchdog ping when half its period has
// passed; once a loop second (the first pass included), the progress for
// the game-server SDK thread and, when it changed, the STATUS= line that
// `systemctl status` shows. Both come only from passes that run, so a hung
// loop goes quiet on both.
#pragma once

#include <string>

struct Server;

// Reads the service manager's watchdog period (none without one).
void fleet_watchdog_start(Server& server);

// Tells the service manager the server is ready, with the first STATUS=;
// the loop tells it what changes from there.
void fleet_notify_ready(Server& server);

// What the loop reports this pass.
void fleet_pass_step(Server& server);

// The STATUS= text: "Players 3/32, map hallway, mode ctf", control bytes of
// the names shown as '?' (a line end would start another assignment).
std::string service_status_text(const Server& server);
