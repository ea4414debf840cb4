#include "run/stop_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "core/loop_wake.h"
#include "core/server.h"
#include "log/log.h"
#include "run/fatal.h"

namespace {

std::atomic<Server*> g_target{nullptr};
std::atomic<int> g_signal{0};
// Set by SIGHUP in service mode, taken by the loop, which the handler wakes.
std::atomic<bool> g_reload{false};
static_assert(std::atomic<bool>::is_always_lock_free);
// Never drained: once a stop was asked for, every later wait returns at once.
int g_pipe[2] = {-1, -1};

void on_stop_signal(int signal) {
    const int saved = errno;
    int expected = 0;
    g_signal.compare_exchange_strong(expected, signal);
    // A lock-free atomic store, as safe here as the write below.
    if (Server* s = g_target.load()) s->running = 0;
    if (g_pipe[1] >= 0) {
        ssize_t ignored = write(g_pipe[1], "!", 1);
        (void)ignored;
    }
    errno = saved;
}

void on_reload_signal(int) {
    const int saved = errno;
    g_reload.store(true);
    loop_wake();
    errno = saved;
}

const char* signal_name(int signal) {
    switch (signal) {
        case SIGTERM:
            return "SIGTERM";
        case SIGINT:
            return "SIGINT";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "a signal";
    }
}

// Waits for the first stop signal, then bounds the shutdown as the console
// bounds its own: the main thread may be stuck where it cannot see the signal.
void watch() {
    pollfd fd{g_pipe[0], POLLIN, 0};
    while (poll(&fd, 1, -1) < 0 && errno == EINTR) {
    }
    watchdog_exit();
}

}  // namespace

int stop_signal_fd() { return g_pipe[0]; }

bool take_reload_signal() { return g_reload.exchange(false); }

void log_stop_signal() {
    if (const int signal = g_signal.load()) log_status("Received %s, shutting down", signal_name(signal));
}

void install_stop_signals(Server& server, bool service_mode) {
    static std::once_flag once;
    std::call_once(once, [] {
        loop_wake_open();
        if (pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
            g_pipe[0] = g_pipe[1] = -1;
            return;
        }
        std::thread(watch).detach();
    });
    g_target = &server;
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    if (!service_mode) return;
    sigaction(SIGINT, &action, nullptr);
    // What a service manager sends for a reload; taken even when hang-ups
    // were ignored (nohup), since a reload ends nothing.
    struct sigaction reload {};
    reload.sa_handler = on_reload_signal;
    sigemptyset(&reload.sa_mask);
    reload.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &reload, nullptr);
}
