/*
 * Starts one child with fork and execv, polls it until it ends or the time is up, then reads back
 * the two files that took its output. With files instead of pipes, the child cannot block on a
 * full pipe while the parent only waits. A failure before or in fork returns the default result
 * with started false, while one in the child shows as status 127. The folder goes away on return,
 * so the texts are read before that.
 */
#include "program_run.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "scratch_dir.h"

namespace {

int exit_status(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

}  // namespace

ProgramRun run_program(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
    ProgramRun run;
    if (args.empty()) return run;
    ScratchDir dir;
    const std::string out_path = dir.file("out"), err_path = dir.file("err");

    // Everything the child needs is prepared before fork.
    std::vector<std::vector<char>> storage;
    for (const auto& a : args) storage.emplace_back(a.begin(), a.end()), storage.back().push_back('\0');
    std::vector<char*> argv;
    // The pointers are taken in a second pass, when each string has its final size; adding the
    // closing NUL may move its buffer.
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    const int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int in_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out_fd < 0 || err_fd < 0 || in_fd < 0) {
        for (int fd : {out_fd, err_fd, in_fd})
            if (fd >= 0) close(fd);
        return run;
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // The program must not outlive a test run that crashed.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A parent that died before prctl() took effect would send no signal, but the changed
        // parent id reveals it.
        if (getppid() != parent) _exit(127);
        if (dup2(in_fd, STDIN_FILENO) < 0 || dup2(out_fd, STDOUT_FILENO) < 0 || dup2(err_fd, STDERR_FILENO) < 0)
            _exit(127);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out_fd);
    close(err_fd);
    close(in_fd);
    if (pid < 0) return run;
    run.started = true;

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int raw = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &raw, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            run.timed_out = true;
            kill(pid, SIGKILL);
            // Collects the killed child so that no zombie stays behind; a death by SIGKILL then
            // gives status 137.
            waitpid(pid, &raw, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    run.status = exit_status(raw);
    run.out = read_text(out_path);
    run.err = read_text(err_path);
    return run;
}
