/*
 * Drives the console one step at a time through a pipe and checks the readline history, the text
 * it prints and the server's running and exit_prompt_pending flags. Typed text goes into the pipe
 * and is pumped through until no byte is left, while signals are imitated by calling their
 * handlers directly and then pumping. The history belongs to the readline library and is shared by
 * the whole process, so it is cleared before each fixture console is made. A last group registers
 * its own command to see how a typed line is run.
 */
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <readline/history.h>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "commands/registry.h"
#include "console/console.h"
#include "fixture.h"

namespace {

// A console reading from a pipe the test writes into, its output in a file.
class ConsoleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(pipe(fds_), 0);
        out_ = tmpfile();
        ASSERT_NE(out_, nullptr);
        clear_history();
        console_ = std::make_unique<Console>(ts_.server, fds_[0], out_);
    }
    // The console goes first, since it was given the descriptor and the output file closed after
    // it. The write end may already be closed by end_input, which leaves -1.
    void TearDown() override {
        console_.reset();
        close(fds_[0]);
        if (fds_[1] >= 0) close(fds_[1]);
        fclose(out_);
    }

    // Types text and lets the console take every byte of it.
    void type(const std::string& text) {
        ASSERT_EQ(write(fds_[1], text.data(), text.size()), ssize_t(text.size()));
        pump();
    }
    // The bound keeps a console that stops reading from hanging the test. The extra step at the
    // end lets a signal be handled even when nothing was typed.
    void pump() {
        for (int i = 0; i < 10000 && unread() > 0 && !console_->shutting_down(); ++i) console_->step(0);
        console_->step(0);
    }
    void end_input() {
        close(fds_[1]);
        fds_[1] = -1;
        for (int i = 0; i < 100 && console_->step(0); ++i) {
        }
    }
    int unread() const {
        int n = 0;
        ioctl(fds_[0], FIONREAD, &n);
        return n;
    }
    // Reading runs to the end of the file, so whatever the console prints next is added after the
    // existing text.
    std::string output() {
        fflush(out_);
        std::string s;
        rewind(out_);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, out_)) > 0) s.append(buf, n);
        return s;
    }
    std::string last_history() {
        // history_get counts from history_base, not from zero, and returns null when there is no
        // such entry.
        HIST_ENTRY* e = history_get(history_base + history_length - 1);
        return e ? e->line : "";
    }

    TestServer ts_;
    int fds_[2] = {-1, -1};
    FILE* out_ = nullptr;
    std::unique_ptr<Console> console_;
};

const char* const QUESTION = "\n\e[0;36mINFO: Are you sure you want to exit? (Y/n)\n\e[0;37m\n";

}  // namespace

TEST_F(ConsoleTest, NonEmptyLinesGoToTheHistoryEmptyOnesDoNot) {
    type("/kick #3\n");
    EXPECT_EQ(history_length, 1);
    EXPECT_EQ(last_history(), "/kick #3");
    type("\n");
    EXPECT_EQ(history_length, 1);
    type("   \n");  // a line of blanks still reaches the parser
    EXPECT_EQ(history_length, 2);
    EXPECT_EQ(ts_.server.running, 1);
    EXPECT_NE(output().find(CONSOLE_PROMPT), std::string::npos);
}

TEST_F(ConsoleTest, EndOfInputShutsDownAndClearsTheHistory) {
    type("status\n");
    ASSERT_EQ(history_length, 1);
    end_input();
    EXPECT_TRUE(console_->shutting_down());
    EXPECT_FALSE(console_->step(0));
    EXPECT_EQ(ts_.server.running, 0);
    EXPECT_EQ(history_length, 0);
}

TEST_F(ConsoleTest, HangUpEndsTheInputWithoutAQuestion) {
    type("/kick #");  // half typed when the terminal goes
    // The write end of the pipe stays open, so the shutdown must come from the hang-up and not
    // from an end of file.
    on_hangup(SIGHUP);
    pump();
    EXPECT_TRUE(console_->shutting_down());
    EXPECT_EQ(ts_.server.running, 0);
    EXPECT_EQ(output().find(QUESTION), std::string::npos);
    EXPECT_EQ(history_length, 0);
}

TEST_F(ConsoleTest, InterruptShowsTheQuestionAtOnce) {
    on_interrupt(SIGINT);
    EXPECT_EQ(ts_.server.exit_prompt_pending, 1);
    pump();
    EXPECT_NE(output().find(QUESTION), std::string::npos) << output();
}

TEST_F(ConsoleTest, AnswerNCancelsTheExit) {
    on_interrupt(SIGINT);
    pump();
    type("n\n");
    EXPECT_EQ(ts_.server.exit_prompt_pending, 0);
    EXPECT_EQ(ts_.server.running, 1);
    EXPECT_EQ(history_length, 0);  // the answer is not a command
    type("after\n");
    EXPECT_EQ(last_history(), "after");
}

TEST_F(ConsoleTest, AnyOtherAnswerConfirmsTheExit) {
    // Only a lower-case "n" cancels. "N", "no" and an empty line all confirm.
    for (const char* answer : {"\n", "N\n", "y\n", "Y\n", "no\n"}) {
        SCOPED_TRACE(answer);
        // Each answer needs a fresh console, but ts_ lives on, so its two flags are reset by hand.
        // The framework's own TearDown matches the last SetUp.
        TearDown();
        ts_.server.running = 1;
        ts_.server.exit_prompt_pending = 0;
        SetUp();
        on_interrupt(SIGINT);
        pump();
        type(answer);
        EXPECT_TRUE(console_->shutting_down());
        EXPECT_EQ(ts_.server.running, 0);
    }
}

TEST_F(ConsoleTest, InterruptDiscardsTheHalfTypedLine) {
    type("/kick #");
    on_interrupt(SIGINT);
    pump();
    // Were "/kick #" kept, the answer would read "/kick #n" and confirm the exit.
    type("n\n");
    EXPECT_EQ(ts_.server.running, 1);
    EXPECT_EQ(ts_.server.exit_prompt_pending, 0);
    EXPECT_EQ(history_length, 0);
}

namespace {

// What the console's command saw: its rights and whether the loop could have
// run beside it.
struct SeenByCommand {
    int calls = 0;
    bool from_console = false;
    bool lock_was_free = true;
    std::string argument;
} g_seen;

void watch(Server& server, CommandCall& call) {
    g_seen.calls++;
    g_seen.from_console = call.from_console && call.player == nullptr;
    g_seen.argument = call.argc > 1 ? call.argv[1] : "";
    // Another thread stands in for the loop: it must not get the lock.
    std::thread([&] {
        if (server.lock.try_lock()) {
            server.lock.unlock();
        } else {
            g_seen.lock_was_free = false;
        }
    }).join();
}

// The entry asks for admin rights, so the call getting through without a player shows that the
// console needs no role.
constexpr Command CONSOLE_TABLE[] = {{"/reset", false, MASK_ADMIN_UP, watch, "Resets"}};

}  // namespace

TEST_F(ConsoleTest, TypedLinesRunWithEveryRightUnderTheServerLock) {
    g_seen = {};
    build_command_registry(ts_.server, CONSOLE_TABLE);
    // Upper case still matches "/reset". One of the two blanks separates the argument, and the
    // other stays in it as " now".
    type("/RESET  now\n");
    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_TRUE(g_seen.from_console);
    EXPECT_FALSE(g_seen.lock_was_free);
    EXPECT_EQ(g_seen.argument, " now");
    // The lock is given back once the command is done.
    ASSERT_TRUE(ts_.server.lock.try_lock());
    ts_.server.lock.unlock();
}

TEST(ConsoleInput, ClosedInputCountsAsItsEnd) {
    TestServer ts;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    close(fds[1]);
    FILE* out = tmpfile();
    {
        Console console(ts.server, fds[0], out);
        EXPECT_FALSE(console.step(0));
    }
    EXPECT_EQ(ts.server.running, 0);
    fclose(out);
}
