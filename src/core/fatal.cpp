#include "core/fatal.h"

#include <cstdlib>

#include "core/log_writer.h"
#include "log/log_queue.h"

void fatal_exit(int status) {
    // The lines saying why are still in the queue.
    log_queue().drain(LOG_FINAL_GRACE);
    std::exit(status);
}
