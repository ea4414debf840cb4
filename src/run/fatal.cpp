#include "run/fatal.h"

#include <cstdlib>

#include "log/log_queue.h"
#include "run/log_writer.h"

void fatal_exit(int status) {
    // The lines saying why are still in the queue.
    log_queue().drain(LOG_FINAL_GRACE);
    std::exit(status);
}
