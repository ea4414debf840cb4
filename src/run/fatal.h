// The one way out for the failures that must stop the server at once.
#pragma once

// Ends the process with the given status: start-up failures, a map that
// cannot be opened, spawn boxes outside the map, a ban list that can be
// neither read nor created. Exit handlers run, so the terminal and ENet are
// put back.
[[noreturn]] void fatal_exit(int status);
