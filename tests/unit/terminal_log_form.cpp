// The unit tests read log lines in the form a terminal shows them (colours,
// the time of day, ERROR lines without a time), whatever the test runner
// connects the outputs to: their captures are files and pipes, and the lines
// they compare are the ones an operator sees. The tests of the other forms
// set the colour setting themselves and put it back.
#include <gtest/gtest.h>

#include "log/log_line.h"

namespace {

class TerminalLogForm : public ::testing::Environment {
  public:
    void SetUp() override { log_set_colour(LogColour::Always); }
};

[[maybe_unused]] ::testing::Environment* const terminal_log_form =
    ::testing::AddGlobalTestEnvironment(new TerminalLogForm);

}  // namespace
