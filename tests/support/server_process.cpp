/*
 * Runs the server binary as a child process in a temporary folder of its own and lets a test drive
 * it through pipes or a pseudo-terminal. start() calls spawn(), which writes the config, forks and
 * starts one reader thread for each output stream. The readers append to out_ and err_ under
 * mutex_ and signal changed_, on which the wait functions sleep; open_streams_ tells them when no
 * more can come. Config, environment and terminal settings take effect in spawn(), so they must be
 * set before start(). stop(), which the destructor also calls, ends the child, reaps it and joins
 * the readers.
 */
#define TESSARK_SERVER_PROCESS_IMPL
#include "server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "world/map.h"

namespace fs = std::filesystem;

namespace {

// mkdtemp replaces the X's in place, hence the writable, zero-terminated copy. An unset or empty
// TMPDIR means /tmp. On failure the result is empty, and spawn() then refuses to start.
std::string make_temp_dir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tessark-e2e-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) return {};
    return std::string(buf.data());
}

// A death by signal is reported as a shell does it: SIGKILL, number 9, gives 137.
int exit_status(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return -1;
}

}  // namespace

// The port is left out on purpose: write_config() fills it in, and start() may only change a port
// that the config does not name.
nlohmann::ordered_json ServerProcess::minimal_config() {
    nlohmann::ordered_json c;
    c["master"] = 0;
    c["map"] = nlohmann::ordered_json::array({"default"});
    c["welcome_messages"] = nlohmann::ordered_json::array();
    c["periodic_messages"] = nlohmann::ordered_json::array();
    return c;
}

namespace {

// Binds a UDP socket to 127.0.0.1:port (0: any) and returns the port it got, or 0.
uint16_t try_bind_udp(uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    uint16_t got = 0;
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        got = ntohs(addr.sin_port);
    // The port is released again here, so the caller gets a number that was free a moment ago and
    // not a reservation. start() copes with losing it.
    close(fd);
    return got;
}

// Lowest port the system hands out to sockets bound to port 0.
int ephemeral_low() {
    std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0, high = 0;
    if (f >> low >> high) return low;
    // Used when the range cannot be read; it is the usual lower bound on Linux.
    return 32768;
}

}  // namespace

uint16_t ServerProcess::free_udp_port() {
    // Below the ephemeral range, so that no client socket of a test running
    // beside this one is handed the port before the server binds it.
    static thread_local std::mt19937 rng(std::random_device{}());
    int high = ephemeral_low();
    // With a lower bound of 32768 the candidates are 20768 to 32767. Ports below 1024 need
    // privileges and are left out. If fewer than 1000 ports remain, or 50 random picks are all
    // taken, the system chooses one instead.
    int low = std::max(1024, high - 12000);
    if (high - low >= 1000) {
        std::uniform_int_distribution<int> pick(low, high - 1);
        for (int i = 0; i < 50; ++i)
            if (uint16_t p = try_bind_udp(uint16_t(pick(rng)))) return p;
    }
    return try_bind_udp(0);
}

// "\x1b[0;32mup" becomes "up". A sequence with no closing 'm' swallows the rest of the text.
std::string ServerProcess::strip_colors(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
            size_t j = i + 2;
            while (j < text.size() && text[j] != 'm') ++j;
            i = j;  // the 'm' (or the end) is skipped by the loop
            continue;
        }
        out.push_back(text[i]);
    }
    return out;
}

// z grows downwards, so the ground fills each column from floor_z to its end: a floor_z of 60 in a
// world 64 high makes cells 60 to 63 solid. A negative floor_z fills the whole column, and one at
// or past size_z leaves it empty.
std::string ServerProcess::flat_map_vxl(const FlatMap& wanted) {
    Map m;
    m.size_x = wanted.size_x;
    m.size_y = wanted.size_y;
    m.size_z = wanted.size_z;
    m.blocks.assign(size_t(wanted.size_x) * wanted.size_y * wanted.size_z, BLOCK_REMOVED);
    for (int x = 0; x < wanted.size_x; ++x)
        for (int y = 0; y < wanted.size_y; ++y) {
            uint32_t* col = m.column(x, y);
            for (int z = std::max(wanted.floor_z, 0); z < wanted.size_z; ++z) col[z] = BLOCK_DEFAULT_SOLID;
        }
    std::vector<uint8_t> bytes = map_write_vxl(m);
    return std::string(bytes.begin(), bytes.end());
}

void ServerProcess::write_flat_map(const FlatMap& map) {
    nlohmann::ordered_json s = map.settings;
    if (s.is_null()) {
        // The two team areas lie in opposite corners. On a 512 by 512 map, team 1 gets 64 to 128
        // and team 2 gets 384 to 448 on both axes.
        int x = map.size_x, y = map.size_y;
        s["team1_start"] = {x / 8, y / 8};
        s["team1_end"] = {x / 4, y / 4};
        s["team2_start"] = {x - x / 4, y - y / 4};
        s["team2_end"] = {x - x / 8, y - y / 8};
        s["fog_color"] = {128, 232, 255};
        s["author"] = "tests";
    }
    // Settings given by the test keep their own map_size, even one that disagrees with the VXL
    // file; settings that are not an object are written unchanged.
    if (s.is_object() && !s.contains("map_size")) s["map_size"] = {map.size_x, map.size_y, map.size_z};
    write_file(map.name + ".json", s.dump(2));
    write_file(map.name + ".vxl", flat_map_vxl(map));
}

// Nothing runs yet, but the folder and the port exist, so files can be written before start().
// Since start() may move to another port, read the port after it.
ServerProcess::ServerProcess(std::optional<nlohmann::ordered_json> config, std::string binary)
    : config_(std::move(config)), binary_(std::move(binary)), dir_(make_temp_dir()), port_(free_udp_port()) {}

ServerProcess::~ServerProcess() {
    // A reader that is held sleeps until it is released, and joining it below would never return.
    hold_output(false);
    if (pid_ > 0) stop(std::chrono::seconds(10));
    close_stdin();
    if (out_thread_.joinable()) out_thread_.join();
    if (err_thread_.joinable()) err_thread_.join();
    if (!dir_.empty()) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
}

void ServerProcess::write_file(const std::string& relative_path, const std::string& bytes) {
    fs::path p = fs::path(dir_) / relative_path;
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), std::streamsize(bytes.size()));
}

std::optional<std::string> ServerProcess::read_file(const std::string& relative_path) const {
    std::ifstream f(fs::path(dir_) / relative_path, std::ios::binary);
    if (!f) return std::nullopt;
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Without a config no file is written and the result is empty. A port named by the test is kept,
// and a config that is not an object is written as it is, so broken ones can be tried too.
std::string ServerProcess::write_config() {
    if (!config_) return {};
    nlohmann::ordered_json c = *config_;
    if (c.is_object() && !c.contains("port")) c["port"] = port_;
    std::string text = c.dump(2);
    write_file("config.json", text);
    return text;
}

void ServerProcess::set_environment(const std::string& name, const std::string& value) {
    environment_.emplace_back(name, value);
}

// True means that the child was spawned, not that the server is ready or even still running; wait
// for its output to know that. The port is only retried when it was picked here, and the fifth
// attempt is returned without a check.
bool ServerProcess::start() {
    const bool own_port = config_ && config_->is_object() && !config_->contains("port");
    for (int attempt = 1;; ++attempt) {
        if (!spawn()) return false;
        if (!own_port || attempt == 5 || !lost_port_race()) return true;
        // Another program took the port after it was picked: start again on a new one.
        wait_exit(std::chrono::seconds(10));
        // The old readers must be finished before their buffers are cleared, and assigning to a
        // std::thread that is still joinable would end the test program.
        if (out_thread_.joinable()) out_thread_.join();
        if (err_thread_.joinable()) err_thread_.join();
        close_stdin();
        // spawn() refuses while pid_ is positive, and reap() would answer with the old status if
        // it were kept.
        pid_ = -1;
        status_.reset();
        {
            std::lock_guard<std::mutex> g(mutex_);
            out_.clear();
            err_.clear();
        }
        port_ = free_udp_port();
    }
}

// Returns as soon as the server reports either outcome or both streams have ended. Only the
// failure text without the start text counts as a lost race; silence for ten seconds does not.
bool ServerProcess::lost_port_race() {
    static const std::string created = "STATUS: Intializing server", failed = "Failed to create server";
    std::unique_lock<std::mutex> g(mutex_);
    changed_.wait_for(g, std::chrono::seconds(10), [&] {
        return out_.find(created) != std::string::npos || err_.find(failed) != std::string::npos || open_streams_ == 0;
    });
    return out_.find(created) == std::string::npos && err_.find(failed) != std::string::npos;
}

void ServerProcess::use_terminal(uint16_t columns, uint16_t rows) {
    terminal_ = true;
    columns_ = columns;
    rows_ = rows;
}

bool ServerProcess::spawn() {
    // pid_ stays positive after the child has exited, so an object runs one server; only the retry
    // in start() resets it.
    if (dir_.empty() || binary_.empty() || pid_ > 0) return false;
    // A write to the pipe of a child that has already ended must not kill the test.
    signal(SIGPIPE, SIG_IGN);
    write_config();

    // Standard input and output: two pipes, or the two sides of a terminal
    // (in[0] the child's side, in[1] the test's; out[] unused then).
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    // The descriptors start at -1, so this closes just those opened so far, whichever step failed.
    auto close_all = [&] {
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            if (fd >= 0) close(fd);
    };
    if (terminal_) {
        winsize size{};
        size.ws_col = columns_;
        size.ws_row = rows_;
        if (openpty(&in[1], &in[0], nullptr, nullptr, &size) != 0) return false;
        // openpty has no close-on-exec option. If the child kept a copy of the test's side, the
        // terminal would never hang up when the test closes its own.
        fcntl(in[0], F_SETFD, FD_CLOEXEC);
        fcntl(in[1], F_SETFD, FD_CLOEXEC);
    } else if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        close_all();
        return false;
    }
    // The copies that dup2 makes in the child do not have the close-on-exec flag, so those are the
    // ones that survive execve.
    if (pipe2(err, O_CLOEXEC) != 0) {
        close_all();
        return false;
    }
    // A small pipe makes the server block sooner while its output is held. On a terminal out[0] is
    // -1 and the call does nothing.
    if (output_pipe_size_ > 0) fcntl(out[0], F_SETPIPE_SZ, output_pipe_size_);

    // Everything the child needs is prepared before fork: after it, only
    // async-signal-safe calls are allowed.
    std::vector<std::string> words{binary_};
    words.insert(words.end(), arguments_.begin(), arguments_.end());
    // These pointers lead into words, as envp's do into env_text, so neither vector may change
    // once they are collected.
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // This process's environment, with the variables set for the child (and
    // TERM on a terminal) in place of their old values.
    std::vector<std::pair<std::string, std::string>> overrides = environment_;
    if (terminal_) overrides.emplace_back("TERM", "xterm");
    struct stat out_stat {};
    // systemd's form, device and inode of the stream, as in "12:34567". The child's standard
    // output is a duplicate of out[1] and has the same pair, so a server that compares them finds
    // a match.
    if (journal_stream_ && !terminal_ && fstat(out[1], &out_stat) == 0)
        overrides.emplace_back("JOURNAL_STREAM",
                               std::to_string(out_stat.st_dev) + ":" + std::to_string(out_stat.st_ino));
    std::vector<std::string> env_text;
    for (char** e = environ; e && *e; ++e) {
        bool replaced = false;
        // The '=' check keeps longer names apart: setting PATH does not drop PATHEXT. It runs only
        // after the name has matched, so the index stays within the string.
        for (const auto& [name, value] : overrides)
            replaced |= std::strncmp(*e, name.c_str(), name.size()) == 0 && (*e)[name.size()] == '=';
        if (!replaced) env_text.emplace_back(*e);
    }
    for (const auto& [name, value] : overrides) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const Input input = input_;
    const char* dir = dir_.c_str();
    const bool terminal = terminal_;
    pid_t parent = getpid();

    pid_t pid = fork();
    if (pid < 0) {
        close_all();
        return false;
    }
    if (pid == 0) {
        // The server must not outlive a test run that crashed.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no signal would ever come; the changed
        // parent id shows it. The death signal follows the thread that forked, so the thread that
        // called start() must live as long as the server.
        if (getppid() != parent) _exit(127);
        // As a shell starts it: the harness ignores broken pipes, the server must not count on that.
        signal(SIGPIPE, SIG_DFL);
        if (terminal) {
            // As a login shell's job: its own session, the terminal its
            // controlling one, so that Ctrl+C there signals it.
            if (setsid() < 0 || ioctl(in[0], TIOCSCTTY, 0) != 0 || dup2(in[0], STDOUT_FILENO) < 0) _exit(127);
        } else if (dup2(out[1], STDOUT_FILENO) < 0) {
            _exit(127);
        }
        if (dup2(err[1], STDERR_FILENO) < 0 || chdir(dir) != 0) _exit(127);
        // A terminal is always the input; otherwise the pipe, the null device or nothing.
        if ((terminal || input == Input::Pipe) && dup2(in[0], STDIN_FILENO) < 0) _exit(127);
        if (!terminal && input == Input::Closed) close(STDIN_FILENO);
        if (!terminal && input == Input::Null) {
            int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (null_fd < 0 || dup2(null_fd, STDIN_FILENO) < 0) _exit(127);
        }
        // No PATH search is made, and the folder has already changed, so a relative binary path
        // would be looked up in the temporary folder.
        execve(argv[0], argv.data(), envp.data());
        // Reached only when execve fails. _exit skips the exit handlers and buffers copied from
        // the test program; the test sees status 127.
        _exit(127);
    }

    // The child's ends must be closed here as well: while this process held a write end, the
    // readers would never see the end of the stream.
    close(in[0]);
    close(err[1]);
    int out_fd = out[0];
    if (terminal_) {
        // The reader owns one descriptor of the master side, the writer another.
        out_fd = in[1];
        stdin_fd_ = fcntl(in[1], F_DUPFD_CLOEXEC, 0);
    } else {
        close(out[1]);
        stdin_fd_ = in[1];
    }
    pid_ = pid;
    hang_up_ = false;
    {
        std::lock_guard<std::mutex> g(mutex_);
        // Set before the threads start, because each reader counts this down when it ends, which
        // can be at once if the child fails early.
        open_streams_ = 2;
    }
    out_thread_ = std::thread(&ServerProcess::reader, this, out_fd, &out_, terminal_);
    err_thread_ = std::thread(&ServerProcess::reader, this, err[0], &err_, false);
    return true;
}

// Owns fd and closes it on the way out. Standard output is recognised by its sink and can be held
// or closed by the test; standard error is read without pause until it ends.
void ServerProcess::reader(int fd, std::string* sink, bool is_terminal) {
    char buf[4096];
    for (;;) {
        if (is_terminal && hang_up_) break;
        if (sink == &out_) {
            // Held: not read at all, until resumed or closed.
            std::unique_lock<std::mutex> g(mutex_);
            changed_.wait(g, [&] { return !output_held_ || output_closed_; });
            if (output_closed_) break;
        }
        if (is_terminal || sink == &out_) {
            // Woken now and then to notice a hang-up, a hold or a close asked for by the test.
            pollfd p{fd, POLLIN, 0};
            int r = poll(&p, 1, 20);
            if (r < 0 && errno == EINTR) continue;
            // Nothing to read within 20 ms: go round again so that the flags above are looked at.
            if (r == 0) continue;
        }
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // A terminal whose other side has been closed by everyone reads EIO.
        if (n <= 0) break;
        // The lock is taken only to append, never during poll or read, so a silent server does not
        // block the getters.
        std::lock_guard<std::mutex> g(mutex_);
        sink->append(buf, size_t(n));
        changed_.notify_all();
    }
    // Closed before the count drops, so whoever sees open_streams_ at 0 knows that both
    // descriptors are gone.
    close(fd);
    std::lock_guard<std::mutex> g(mutex_);
    --open_streams_;
    changed_.notify_all();
}

// While held, output stays in the pipe until that is full, and then the server's writes block or
// fail. A read already past the check can still add one more chunk.
void ServerProcess::hold_output(bool held) {
    std::lock_guard<std::mutex> g(mutex_);
    output_held_ = held;
    changed_.notify_all();
}

// Only asks for it: the reader closes its end at its next check, within about 20 ms, and after
// that the server's writes to the pipe fail.
void ServerProcess::close_output() {
    std::lock_guard<std::mutex> g(mutex_);
    output_closed_ = true;
    changed_.notify_all();
}

size_t ServerProcess::output_size() const {
    std::lock_guard<std::mutex> g(mutex_);
    return out_.size();
}

// A write may take only part of the text, hence the loop. It blocks while the pipe is full and the
// server does not read. False means that the input is closed or the server's end is gone.
bool ServerProcess::send_input(const std::string& text) {
    if (stdin_fd_ < 0) return false;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(stdin_fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

void ServerProcess::interrupt() { send_signal(SIGINT); }

void ServerProcess::send_signal(int signal) {
    // Checked first, because once the child is reaped its number may belong to another process.
    if (running()) kill(pid_, signal);
}

// The kernel hangs up a terminal when the last descriptor of the controlling side closes. The
// writer's is closed here, the reader's when its thread ends, so after the join both are gone and
// the server gets SIGHUP. Output must not be held at this point, or the join waits for its
// release.
void ServerProcess::hang_up() {
    if (!terminal_) return;
    close_stdin();
    hang_up_ = true;
    if (out_thread_.joinable()) out_thread_.join();
}

// Waits until the child has installed a handler for the signal; sent earlier, the signal would
// have its default effect and usually kill the server. False when the time is up or the child has
// ended.
bool ServerProcess::wait_until_catching(int signal, Duration timeout) {
    if (!running() || signal < 1 || signal > 64) return false;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::string status_path = "/proc/" + std::to_string(pid_) + "/status";
    for (;;) {
        std::ifstream f(status_path);
        std::string line;
        while (std::getline(f, line)) {
            if (line.rfind("SigCgt:", 0) != 0) continue;
            // The mask is hexadecimal, with signal n at bit n - 1: SIGTERM, 15, is 0x4000. stoull
            // skips the tab after the colon.
            uint64_t mask = std::stoull(line.substr(7), nullptr, 16);
            if (mask & (uint64_t(1) << (signal - 1))) return true;
        }
        // A child that has ended but is not reaped still has its status file, so without reap()
        // the loop would run on to the deadline.
        if (std::chrono::steady_clock::now() >= deadline || reap(false)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

namespace {

// Matches do not overlap: "aa" occurs twice in "aaaa". Empty text counts as 0, since the search
// would otherwise never move on.
size_t occurrences(const std::string& haystack, const std::string& text) {
    if (text.empty()) return 0;
    size_t n = 0;
    for (size_t at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + text.size())) ++n;
    return n;
}

}  // namespace

// Counts from the start of the output, so text printed before the call counts too. The wait ends
// early once both streams are closed, and the final count decides the result in every case.
bool ServerProcess::wait_for(const std::string* sink, const std::string& text, size_t count, Duration timeout) {
    std::unique_lock<std::mutex> g(mutex_);
    changed_.wait_for(g, timeout, [&] { return occurrences(*sink, text) >= count || open_streams_ == 0; });
    return occurrences(*sink, text) >= count;
}

bool ServerProcess::wait_for_output(const std::string& text, Duration timeout) {
    return wait_for(&out_, text, 1, timeout);
}

bool ServerProcess::wait_for_error(const std::string& text, Duration timeout) {
    return wait_for(&err_, text, 1, timeout);
}

// To wait for one more occurrence, pass count_output() + 1.
bool ServerProcess::wait_for_output_count(const std::string& text, size_t count, Duration timeout) {
    return wait_for(&out_, text, count, timeout);
}

size_t ServerProcess::count_output(const std::string& text) const {
    std::lock_guard<std::mutex> g(mutex_);
    return occurrences(out_, text);
}

// A child can be waited for only once, so its status is kept and later calls answer from it. False
// means not started, still running or an error from waitpid.
bool ServerProcess::reap(bool block) {
    if (pid_ <= 0) return false;
    if (status_) return true;
    int st = 0;
    pid_t r;
    do {
        r = waitpid(pid_, &st, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
        status_ = exit_status(st);
        return true;
    }
    return false;
}

std::optional<int> ServerProcess::wait_exit(Duration timeout) {
    if (pid_ <= 0) return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Polled: waitpid has no timeout of its own.
    while (!reap(false)) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The output is complete once the child is gone; let the readers drain it.
    std::unique_lock<std::mutex> g(mutex_);
    // Bounded, because a process started by the server may have inherited the streams and keep
    // them open.
    changed_.wait_for(g, std::chrono::seconds(2), [&] { return open_streams_ == 0; });
    return status_;
}

void ServerProcess::close_stdin() {
    if (stdin_fd_ >= 0) {
        close(stdin_fd_);
        // Makes a second close harmless, and makes send_input() fail instead of writing to a
        // number that may have been reused.
        stdin_fd_ = -1;
    }
}

// Asks the server to end by closing its input, which on a terminal is a hang-up, and sends no
// other signal before the timeout. A server that ignores this is killed and gives 137. Returns -1
// if none was started; a second call returns the same status.
int ServerProcess::stop(Duration timeout) {
    if (pid_ <= 0) return -1;
    hold_output(false);  // the rest of the output is read to the end
    close_stdin();
    hang_up_ = true;
    if (!wait_exit(timeout)) {
        kill(pid_, SIGKILL);
        reap(true);
    }
    if (out_thread_.joinable()) out_thread_.join();
    if (err_thread_.joinable()) err_thread_.join();
    // Set on both paths: either wait_exit() reaped the child or the blocking reap() did after the
    // kill.
    return *status_;
}

// A copy made under the lock, since the reader may still be appending.
std::string ServerProcess::output() const {
    std::lock_guard<std::mutex> g(mutex_);
    return out_;
}

std::string ServerProcess::errors() const {
    std::lock_guard<std::mutex> g(mutex_);
    return err_;
}
