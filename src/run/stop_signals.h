// Orderly stops on a signal: SIGTERM (a service manager's stop) always; in
// service mode SIGINT too, while SIGHUP there asks for a reload of the
// settings file (a service manager's reload). With a console, SIGINT raises
// the exit question and SIGHUP ends the console's input instead
// (console/console.h). The stop handler only clears running and writes a byte
// to a pipe that the loop's wait watches; a thread started here logs the stop
// and, should the shutdown not finish within the grace time, ends the
// process. The reload handler only sets a flag that the loop takes.
#pragma once

struct Server;

// Installs the handlers reporting to this server and starts the watch thread.
// Called once running is 1, so that a signal during the first world reset
// still stops the server instead of being overwritten.
void install_stop_signals(Server& server, bool service_mode);

// The pipe end that becomes readable once a stop signal has arrived and stays
// so; -1 before install_stop_signals.
int stop_signal_fd();
// True once for each SIGHUP (or burst of them) that came since the last call.
bool take_reload_signal();
// Logs which signal stopped the server, if one did.
void log_stop_signal();
