/*
 * Reports status 0 for whatever path it is given.
 */
#include "core/startup.h"

int run_from_config(const std::string&) { return 0; }
