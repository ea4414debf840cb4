#include "core/loop_wake.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace {

// A counter descriptor: every wake adds one, the loop reads it back to zero.
std::atomic<int> g_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

}  // namespace

void loop_wake_open() {
    static std::once_flag once;
    std::call_once(once, [] { g_fd.store(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); });
}

int loop_wake_fd() { return g_fd.load(); }

void loop_wake() {
    const int fd = g_fd.load();
    if (fd < 0) return;
    const uint64_t one = 1;
    // A full counter fails with EAGAIN, and the loop is woken anyway.
    ssize_t ignored = write(fd, &one, sizeof one);
    (void)ignored;
}

void loop_wake_clear() {
    const int fd = g_fd.load();
    if (fd < 0) return;
    uint64_t count = 0;
    ssize_t ignored = read(fd, &count, sizeof count);
    (void)ignored;
}
