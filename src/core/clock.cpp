/*
 * Reads the system's real-time clock, as nanoseconds or as whole calendar seconds.
 */
#include "core/clock.h"

#include <ctime>

uint64_t SystemClock::now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000ull + uint64_t(ts.tv_nsec);
}

int64_t SystemClock::now_s() { return int64_t(time(nullptr)); }
