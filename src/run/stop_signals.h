// Orderly stops on a signal: SIGTERM (a service manager's stop) always; in
// service mode SIGINT too, and SIGHUP unless hang-ups are ignored (nohup).
// With a console, SIGINT raises the exit question and SIGHUP ends the
// console's input instead (console/console.h). The handler only clears running and writes a byte to a
// pipe that the loop's wait watches; a thread started here logs the stop and,
// should the shutdown not finish within the grace time, ends the process.
#pragma once

struct Server;

// Installs the handlers reporting to this server and starts the watch thread.
// Called once running is 1, so that a signal during the first world reset
// still stops the server instead of being overwritten.
void install_stop_signals(Server& server, bool service_mode);

// The pipe end that becomes readable once a stop signal has arrived and stays
// so; -1 before install_stop_signals.
int stop_signal_fd();
// Logs which signal stopped the server, if one did.
void log_stop_signal();
