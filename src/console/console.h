// The operator console: line editing and history on standard input, the exit
// question after an interrupt, and the shutdown with its watchdog.
#pragma once

#include <cstdio>
#include <string>

struct Server;

constexpr const char* CONSOLE_PROMPT = "\e[0;34mConsole> \e[0;37m";
// Reads operator lines through the line editor's callback interface, so that
// an interrupt can be noticed while a line is half typed. One Console exists
// at a time (the line editor has one global state).
class Console {
  public:
    // in_fd is read for input; prompts, echo and the exit question go to out.
    Console(Server& server, int in_fd, FILE* out);
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // Waits up to timeout_ms (-1: without limit) for input or an interrupt
    // and handles what arrived. False once the console is shutting down:
    // input ended or the exit was confirmed; the history is cleared and
    // running is 0 by then.
    bool step(int timeout_ms = -1);
    bool shutting_down() const { return shutting_down_; }

  private:
    friend void console_line(char* line);
    void on_line(char* line);
    void show_exit_question();
    void begin_shutdown();

    Server& server_;
    int in_fd_;
    FILE* in_ = nullptr;
    FILE* out_;
    bool shutting_down_ = false;
};

// The console thread body: steps until shutdown, then waits the grace time and,
// if the process is still alive, ends it with status -1.
void console_thread(Server& server);
// Switches off the line editor's own signal handling and starts the console
// thread on standard input, detached.
void console_start(Server& server);

// The SIGINT handler: raises the exit question. Only sets exit_prompt_pending
// and wakes the console thread; everything else runs there.
void on_interrupt(int signal);
// Installs on_interrupt for SIGINT, reporting to this server.
void install_interrupt_handler(Server& server);

// The SIGHUP handler: the terminal was closed, so the console's input has
// ended and it shuts the server down as on end of input (without it, the
// signal would end the process before the loop could finish). Only sets a
// flag and wakes the console thread.
void on_hangup(int signal);
// Installs on_hangup for SIGHUP unless hang-ups are ignored already (nohup).
void install_hangup_handler();
