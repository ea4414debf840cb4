// Runs the real tessark program for end-to-end tests.
//
// Each ServerProcess gets a fresh temporary folder (removed again by the
// destructor), a config.json written from the given JSON, optional extra
// files (maps, Bans.json, ...) and a free UDP port on loopback. The child's
// standard input is a pipe held open until stop() closes it (end of input
// stops the server); standard output and standard error are read
// continuously by background threads, so the child never blocks on a full
// pipe, and can be inspected at any time.
//
// With use_terminal() the child runs as an operator would run it instead: in
// a session of its own whose controlling terminal is a pseudo-terminal, with
// standard input and output on it (standard error stays a pipe, so errors()
// keeps them apart). send_input() then types at that terminal, where the line
// discipline turns "\x03" into SIGINT, and output() holds everything the
// terminal showed: the program's lines, the prompts and the line editor's echo.
//
//     ServerProcess server(ServerProcess::minimal_config());
//     server.write_file("default.vxl", map_bytes);
//     ASSERT_TRUE(server.start());
//     ASSERT_TRUE(server.wait_for_output("Server started", std::chrono::seconds(10)));
//     ... talk to 127.0.0.1:server.port() ...
//     EXPECT_EQ(server.stop(), 0);
//
// Every wait is bounded by its timeout; nothing here sleeps unbounded.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

// The program under test; tests/CMakeLists.txt gives it to e2e_tests.
#if !defined(TESSARK_BIN) && !defined(TESSARK_SERVER_PROCESS_IMPL)
#error "server_process.h is for end-to-end tests, which are compiled with TESSARK_BIN"
#endif
#ifndef TESSARK_BIN
#define TESSARK_BIN ""
#endif

// A small world for the server to load: flat ground from floor_z down.
struct ServerFlatMap {
    std::string name = "default";
    uint16_t size_x = 64, size_y = 64, size_z = 64;
    int floor_z = 60;
    // The map's settings file. When null: the map size, spawn boxes inside
    // the map, fog and author, so the world reset logs no warnings. A
    // missing "map_size" is always filled in with the size above.
    nlohmann::ordered_json settings = nullptr;
};

class ServerProcess {
  public:
    using Duration = std::chrono::milliseconds;

    // A config.json with the three required lists (one map named "default",
    // no messages) and master registration off, so no test reaches out to
    // the network. Add or override keys as needed.
    static nlohmann::ordered_json minimal_config();

    // A UDP port on 127.0.0.1 that was free a moment ago: a random port below
    // the system's ephemeral range (where client sockets never land) that
    // could be bound, or else whatever binding port 0 gives.
    static uint16_t free_udp_port();

    // Removes the colour escape sequences ("\e[...m") from text.
    static std::string strip_colors(const std::string& text);

    // A small world for the server to load (see ServerFlatMap).
    using FlatMap = ServerFlatMap;
    // The VXL bytes of such a world.
    static std::string flat_map_vxl(const FlatMap& map);

    // Prepares the folder and picks a port. When `config` is given it is
    // written as config.json at start(), with "port" set to port() unless the
    // object already has a "port" key. Without a config no file is written.
    explicit ServerProcess(std::optional<nlohmann::ordered_json> config = minimal_config(),
                           std::string binary = TESSARK_BIN);
    // Stops the child (if still running) and removes the folder.
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Writes a file (subfolders are created) into the server's folder; may be
    // called before or after start().
    void write_file(const std::string& relative_path, const std::string& bytes);
    // Reads a file from the server's folder; nullopt when it does not exist.
    std::optional<std::string> read_file(const std::string& relative_path) const;
    // Writes <name>.vxl and <name>.json of a flat world (the default is the
    // map minimal_config() names).
    void write_flat_map(const FlatMap& map = FlatMap());
    // Writes config.json now (start() does so too); returns the text written.
    std::string write_config();

    // What the child's standard input is: the held-open pipe (the default),
    // the null device, or closed. With use_terminal() it is the terminal.
    enum class Input { Pipe, Null, Closed };
    // How the next start() runs the program: its arguments after the program
    // name, variables added to the test's own environment, its input.
    void set_arguments(std::vector<std::string> arguments) { arguments_ = std::move(arguments); }
    void set_environment(const std::string& name, const std::string& value);
    void set_input(Input input) { input_ = input; }

    // Spawns the program in the folder. False when it could not be started.
    // When the harness picked the port and another program took it first
    // ("Failed to create server"), starts again on a new port (up to 5 times).
    // The child is killed if the calling thread ends first, so call it from
    // the test's own thread.
    bool start();

    // Before start(): runs the child on a pseudo-terminal of the given size
    // (see the top of this file), with TERM=xterm.
    void use_terminal(uint16_t columns = 80, uint16_t rows = 24);

    // Before start(): names the pipe of the child's standard output in
    // JOURNAL_STREAM, as a service manager does that connects the output to
    // its journal; output() then holds what the journal would be given.
    void use_journal_stream() { journal_stream_ = true; }

    // The capacity of the pipe the child's standard output goes to (set
    // before start(); the system's smallest is a page), so that a test can
    // fill it with a few lines.
    void set_output_pipe_size(int bytes) { output_pipe_size_ = bytes; }
    // Stops (true) or resumes (false) reading the child's standard output,
    // as a paused terminal or a stuck log reader would.
    void hold_output(bool held);
    // Closes the reading end of the child's standard output for good, as a
    // log reader that goes away would.
    void close_output();
    // Bytes of standard output read so far.
    size_t output_size() const;

    // Sends text to the server's standard input (a console line needs its
    // "\n"), or types it at the terminal.
    bool send_input(const std::string& text);
    // Closes standard input without waiting for the child (stop() waits).
    void close_input() { close_stdin(); }
    // Sends SIGINT to the server, as Ctrl+C at its terminal would.
    void interrupt();
    // Closes the terminal, as closing the operator's window would: the child
    // loses its controlling terminal (SIGHUP) and its input ends. Nothing the
    // child writes to the terminal afterwards is seen. Only with use_terminal().
    void hang_up();
    // Sends any signal (SIGTERM: a service manager's stop).
    void send_signal(int signal);
    // Waits until the server has a handler installed for the signal (read
    // from /proc), so that a signal sent afterwards is caught, not fatal.
    bool wait_until_catching(int signal, Duration timeout);

    // Waits until standard output (or standard error) contains `text`, or the
    // timeout passes, or the child's output has ended. True when found.
    bool wait_for_output(const std::string& text, Duration timeout);
    bool wait_for_error(const std::string& text, Duration timeout);
    // Waits until `text` occurs at least `count` times in standard output.
    bool wait_for_output_count(const std::string& text, size_t count, Duration timeout);
    // Number of times `text` occurs in standard output so far.
    size_t count_output(const std::string& text) const;

    // Waits for the child to end on its own; its exit status (see stop()) or
    // nullopt on timeout. Standard input stays open.
    std::optional<int> wait_exit(Duration timeout);
    // Closes standard input (on a terminal: hangs it up), waits up to
    // `timeout` for the child to end, kills it if it has not, and returns the
    // exit status: 0 to 255 as the child returned it (so -1 reads 255), or
    // 128 + signal number when a signal ended it. Calling it again returns
    // the same status.
    int stop(Duration timeout = std::chrono::seconds(10));

    bool running() const { return pid_ > 0 && !status_; }
    uint16_t port() const { return port_; }
    const std::string& dir() const { return dir_; }
    pid_t pid() const { return pid_; }
    // Everything the child has written so far.
    std::string output() const;
    std::string errors() const;

  private:
    bool spawn();
    bool lost_port_race();
    void reader(int fd, std::string* sink, bool is_terminal);
    bool wait_for(const std::string* sink, const std::string& text, size_t count, Duration timeout);
    bool reap(bool block);
    void close_stdin();

    std::optional<nlohmann::ordered_json> config_;
    std::vector<std::pair<std::string, std::string>> environment_;
    std::string binary_;
    std::vector<std::string> arguments_;
    Input input_ = Input::Pipe;
    std::string dir_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    std::optional<int> status_;
    bool terminal_ = false;
    bool journal_stream_ = false;
    uint16_t columns_ = 80, rows_ = 24;
    // Set to make the terminal's reader close the last descriptor of the
    // terminal's master side, which hangs the terminal up.
    std::atomic<bool> hang_up_{false};

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_, err_;
    int open_streams_ = 0;
    int output_pipe_size_ = 0;
    bool output_held_ = false;
    bool output_closed_ = false;
    std::thread out_thread_, err_thread_;
};
