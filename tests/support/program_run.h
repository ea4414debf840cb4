// Runs a command-line program to its end for end-to-end tests: arguments as
// given (no shell), standard output and standard error captured through
// files, standard input empty. The wait is bounded: a program still running
// at the timeout is killed and reported as such.
//
//     ProgramRun run = run_program({TESSARK_BOT_BIN, "--help"}, std::chrono::seconds(10));
//     EXPECT_EQ(run.status, 0);
#pragma once

#include <chrono>
#include <string>
#include <vector>

struct ProgramRun {
    bool started = false;
    bool timed_out = false;
    // 0 to 255 as the program returned it, or 128 + signal number.
    int status = -1;
    std::string out, err;
};

ProgramRun run_program(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);
