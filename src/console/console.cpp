#include "console/console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

// readline's headers use FILE without including stdio.h themselves.
#include <readline/history.h>
#include <readline/readline.h>
#include <cstdio>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "commands/parser.h"
#include "core/loop_wake.h"
#include "core/server.h"
#include "log/log.h"
#include "log/log_queue.h"
#include "run/fatal.h"

namespace {

// How long the console waits for the log lines before it writes to the terminal itself.
constexpr std::chrono::milliseconds CONSOLE_LOG_WAIT{500};

// The server the interrupt handler reports to.
std::atomic<Server*> g_interrupt_target{nullptr};
// Written by the interrupt handler so that the console thread wakes from its
// wait at once; both ends non-blocking, created once and kept for the process.
int g_wake[2] = {-1, -1};
std::once_flag g_wake_once;
// The console whose line handler the line editor calls.
Console* g_console = nullptr;
// Set by the hang-up handler: the terminal is gone, which ends the input.
std::atomic<bool> g_hung_up{false};

void ensure_wake_pipe() {
    std::call_once(g_wake_once, [] {
        if (pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) g_wake[0] = g_wake[1] = -1;
    });
}

// True when at least one interrupt arrived since the last call.
bool drain_wake_pipe() {
    bool any = false;
    char buf[64];
    for (;;) {
        ssize_t n = read(g_wake[0], buf, sizeof buf);
        if (n > 0) {
            any = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return any;
    }
}

}  // namespace

void console_line(char* line) {
    if (g_console)
        g_console->on_line(line);
    else
        free(line);
}

Console::Console(Server& server, int in_fd, FILE* out) : server_(server), in_fd_(in_fd), out_(out) {
    ensure_wake_pipe();
    g_interrupt_target = &server;
    g_console = this;
    // The line editor reads its input with read(2) on the descriptor, so this
    // FILE only carries the descriptor; a duplicate keeps the caller's open.
    int fd = dup(in_fd);
    in_ = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (!in_ && fd >= 0) close(fd);
    rl_catch_signals = 0;
    rl_change_environment = 0;
    rl_instream = in_ ? in_ : stdin;
    rl_outstream = out_;
    // The start-up lines come before the first prompt.
    log_queue().drain(CONSOLE_LOG_WAIT);
    rl_callback_handler_install(CONSOLE_PROMPT, console_line);
}

Console::~Console() {
    if (!shutting_down_) rl_callback_handler_remove();
    rl_instream = nullptr;
    rl_outstream = nullptr;
    if (g_console == this) g_console = nullptr;
    if (in_) fclose(in_);
}

bool Console::step(int timeout_ms) {
    if (shutting_down_) return false;
    pollfd fds[2] = {{g_wake[0], POLLIN, 0}, {in_fd_, POLLIN, 0}};
    int r = poll(fds, 2, timeout_ms);
    if (r < 0) return true;  // interrupted: the wake-up byte is read next time
    if (g_wake[0] >= 0 && (fds[0].revents & POLLIN) && drain_wake_pipe()) {
        if (g_hung_up.exchange(false)) {
            begin_shutdown();
            return false;
        }
        show_exit_question();
    }
    if (fds[1].revents & POLLNVAL)  // no input at all: as good as its end
        begin_shutdown();
    else if (fds[1].revents & (POLLIN | POLLHUP | POLLERR))
        rl_callback_read_char();
    return !shutting_down_;
}

void Console::show_exit_question() {
    log_queue().drain(CONSOLE_LOG_WAIT);
    fputs("\n", out_);
    fprintf(out_, LOG_INFO "Are you sure you want to exit? (Y/n)\n%s", LOG_END);
    fflush(out_);
    // Whatever was half typed is dropped: the next line is the answer.
    rl_replace_line("", 0);
    rl_on_new_line();
    rl_redisplay();
}

void Console::on_line(char* line) {
    if (!line) {  // end of input counts as a confirmed exit
        begin_shutdown();
        return;
    }
    std::string text(line);
    free(line);
    if (server_.exit_prompt_pending) {
        if (text == "n") {
            server_.exit_prompt_pending = 0;
            return;
        }
        begin_shutdown();
        return;
    }
    if (text.empty()) return;
    add_history(text.c_str());
    {
        // Between two loop passes, never inside one; the console holds every role.
        std::lock_guard<std::mutex> guard(server_.lock);
        run_command_line(server_, nullptr, text, true);
    }
    // What the command queued (packets, a stop) is the loop's to carry out.
    loop_wake();
    // The answer's lines are out before the prompt comes back (never waiting
    // long on a reader that has stopped).
    log_queue().drain(CONSOLE_LOG_WAIT);
}

void Console::begin_shutdown() {
    // Gives the terminal back to its normal mode and stops redisplaying the prompt.
    rl_callback_handler_remove();
    shutting_down_ = true;
    clear_history();
    server_.running = 0;
    loop_wake();
}

void console_thread(Server& server) {
    {
        Console console(server, STDIN_FILENO, stdout);
        while (console.step(-1)) {
        }
    }
    // The loop finishes its pass and the process ends with the shutdown.
    watchdog_exit();
}

void console_start(Server& server) {
    rl_catch_signals = 0;
    // The line editor would otherwise set LINES and COLUMNS from its own
    // thread while others read the environment (the service manager's
    // notifications): setenv beside getenv is a race that can crash.
    rl_change_environment = 0;
    // The process may end while the console waits for a line with the terminal
    // in the line editor's mode; give the operator a sane terminal back. Once
    // the console is gone (its output stream unset) there is nothing left to
    // give back: it did so itself, or the terminal was closed, and the line
    // editor would write its closing sequence to no stream at all.
    std::atexit([] {
        if (rl_outstream) rl_deprep_terminal();
    });
    std::thread(console_thread, std::ref(server)).detach();
}

void on_interrupt(int) {
    int saved = errno;
    if (Server* s = g_interrupt_target.load()) s->exit_prompt_pending = 1;
    if (g_wake[1] >= 0) {
        ssize_t ignored = write(g_wake[1], "!", 1);
        (void)ignored;
    }
    errno = saved;
}

void on_hangup(int) {
    int saved = errno;
    g_hung_up = true;
    if (g_wake[1] >= 0) {
        ssize_t ignored = write(g_wake[1], "!", 1);
        (void)ignored;
    }
    errno = saved;
}

void install_hangup_handler() {
    ensure_wake_pipe();
    struct sigaction old {};
    // Started under nohup (hang-ups ignored), the server keeps running as asked.
    if (sigaction(SIGHUP, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) return;
    struct sigaction action {};
    action.sa_handler = on_hangup;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &action, nullptr);
}

void install_interrupt_handler(Server& server) {
    ensure_wake_pipe();
    g_interrupt_target = &server;
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
}
