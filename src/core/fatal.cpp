#include "core/fatal.h"

#include <cstdlib>

void fatal_exit(int status) { std::exit(status); }
