// Keeps the log of the code under test off the terminal while fuzzing.
#pragma once

#include <cstdio>

#include "log/log.h"

inline void fuzz_quiet_log() {
    static FILE* null_out = std::fopen("/dev/null", "w");
    log_set_output(null_out);
    log_set_error_output(null_out);
}
