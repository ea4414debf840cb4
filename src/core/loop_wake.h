// Wakes the server loop from its wait between passes. Threads that hand the
// loop work (a finished job, a ban written, a command run under the lock, a
// reload signal) call loop_wake() afterwards, so the loop can sleep until its
// next timer instead of looking for such work every millisecond.
#pragma once

// Opens the process's wake descriptor once; later calls do nothing. Called
// before any thread or signal handler may wake the loop.
void loop_wake_open();
// The descriptor the loop's wait watches (readable once woken), or -1.
int loop_wake_fd();
// Makes the loop's current or next wait end at once. Safe from a signal
// handler and from any thread; does nothing before loop_wake_open().
void loop_wake();
// Takes back every wake so far; called by the loop before its pass.
void loop_wake_clear();
