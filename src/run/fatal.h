// The ways out for the failures that must stop the server at once.
#pragma once

// How long the loop has to finish once a shutdown was asked for.
constexpr int SHUTDOWN_GRACE_MS = 5000;

// Ends the process with the given status: start-up failures, a map that
// cannot be opened, spawn boxes outside the map, a ban list that can be
// neither read nor created. Exit handlers run, so the terminal and ENet are
// put back.
[[noreturn]] void fatal_exit(int status);

// The shutdown watchdog, run on a thread of its own once a stop was asked for
// (the console's exit, a stop signal): waits the grace time and, the process
// still being alive, the loop is stuck; says so and ends the process with -1
// at once. Exit handlers do not run: they could wait on the stuck loop.
[[noreturn]] void watchdog_exit();
