#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console/console.h"
#include "core/server.h"
#include "log_lines.h"
#include "protocol/packets.h"
#include "protocol/transport.h"
#include "run/fatal.h"
#include "server_process.h"
#include "test_client.h"

using namespace std::chrono_literals;

namespace {

const char* const QUESTION = "\e[0;36mINFO: Are you sure you want to exit? (Y/n)\n\e[0;37m\n";

// A server that has started and catches the interrupt.
void start(ServerProcess& server) {
    server.write_flat_map();
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.wait_for_output("Server started", 20s)) << server.output() << server.errors();
    ASSERT_TRUE(server.wait_until_catching(SIGINT, 10s));
}

}  // namespace

TEST(Console, InterruptThenNKeepsTheServerAndCapitalNStopsIt) {
    ServerProcess server;
    start(server);
    server.interrupt();
    ASSERT_TRUE(server.wait_for_output(QUESTION, 10s)) << server.output();
    ASSERT_TRUE(server.send_input("n\n"));
    // The answer has been read once the console echoed it and prompts again.
    ASSERT_TRUE(server.wait_for_output(std::string("n\n") + "\e[0;34mConsole> \e[0;37m", 10s)) << server.output();
    // Still there, and still asking: a second interrupt gets a second question.
    server.interrupt();
    ASSERT_TRUE(server.wait_for_output_count(QUESTION, 2, 10s)) << server.output();
    EXPECT_TRUE(server.running());
    ASSERT_TRUE(server.send_input("N\n"));
    std::optional<int> status = server.wait_exit(10s);
    ASSERT_TRUE(status.has_value()) << server.output();
    EXPECT_EQ(*status, 0);
    EXPECT_NE(server.output().find("STATUS: Exiting"), std::string::npos);
}

TEST(Console, InterruptThenEnterStopsTheServer) {
    ServerProcess server;
    start(server);
    server.interrupt();
    ASSERT_TRUE(server.wait_for_output(QUESTION, 10s)) << server.output();
    ASSERT_TRUE(server.send_input("\n"));
    std::optional<int> status = server.wait_exit(10s);
    ASSERT_TRUE(status.has_value()) << server.output();
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(server.errors(), "");
}

// The watchdog needs a loop that does not stop; the console thread alone, in
// a child process, is one: nothing ever ends the process after running drops.
TEST(ConsoleDeathTest, WatchdogEndsAStuckServerAfterTheGraceTime) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            int fds[2];
            if (pipe(fds) != 0) _exit(1);
            close(fds[1]);  // input has ended
            dup2(fds[0], STDIN_FILENO);
            Server server;
            server.running = 1;
            console_thread(server);
        },
        testing::ExitedWithCode(255), "Server did not respond for 5 seconds\\. Killing it with fire\\.\\.\\.");
}

// The same console at a terminal, as an operator runs the server: input is
// typed at a pseudo-terminal, where Ctrl+C is the byte 0x03 and the line
// discipline turns it into SIGINT, and Ctrl+D at an empty prompt ends the input.
namespace {

constexpr const char* CTRL_C = "\x03";
constexpr const char* CTRL_D = "\x04";
// The terminal turns every "\n" of the program into "\r\n".
const char* const QUESTION_ON_TERMINAL = "\r\n\e[0;36mINFO: Are you sure you want to exit? (Y/n)\r\n\e[0;37m\r\n";

// What the terminal shows, as lines of plain text: every control sequence
// (colours, the line editor's mode switches) and carriage return removed.
std::vector<std::string> screen_lines(const std::string& raw) {
    std::vector<std::string> lines(1);
    for (size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '\e' && i + 1 < raw.size() && raw[i + 1] == '[') {
            i += 2;  // parameters and intermediates up to the final byte
            while (i < raw.size() && !(raw[i] >= 0x40 && raw[i] <= 0x7e)) ++i;
        } else if (c == '\n') {
            lines.emplace_back();
        } else if (c != '\r') {
            lines.back().push_back(c);
        }
    }
    return lines;
}

// The text of a log line after its timestamp ("INFO: ..."), or the whole line.
std::string without_timestamp(const std::string& line) {
    for (const char* level : {"STATUS: ", "INFO: ", "WARNING: "}) {
        size_t at = line.find(level);
        if (at != std::string::npos) return line.substr(at);
    }
    return line;
}

class ConsoleTerminal : public ::testing::Test {
  protected:
    void SetUp() override { start(); }

    // A new server on a terminal of its own, at its first prompt.
    void start(nlohmann::ordered_json config = ServerProcess::minimal_config()) {
        server_ = std::make_unique<ServerProcess>(config);
        prompts_ = questions_ = 0;
        server_->use_terminal();
        server_->write_flat_map();
        ASSERT_TRUE(server_->start());
        ASSERT_TRUE(server_->wait_for_output("Server started", 20s)) << server_->output() << server_->errors();
        ASSERT_TRUE(server_->wait_until_catching(SIGINT, 10s));
        ASSERT_TRUE(server_->wait_until_catching(SIGHUP, 10s));
        ASSERT_TRUE(wait_prompt()) << server_->output();
    }

    // Waits for the next prompt: the console is ready for the next line. Typed
    // earlier, text would meet a terminal the line editor has not set up yet.
    bool wait_prompt() { return server_->wait_for_output_count(CONSOLE_PROMPT, ++prompts_, 10s); }
    // Types a line and Enter (a terminal sends a carriage return).
    void type_line(const std::string& line) {
        ASSERT_TRUE(server_->send_input(line + "\r"));
        ASSERT_TRUE(wait_prompt()) << server_->output();
    }
    void press_ctrl_c() {
        ASSERT_TRUE(server_->send_input(CTRL_C));
        ASSERT_TRUE(server_->wait_for_output_count(QUESTION_ON_TERMINAL, ++questions_, 10s)) << server_->output();
        // The question puts the prompt on a fresh line.
        ASSERT_TRUE(wait_prompt()) << server_->output();
    }

    std::unique_ptr<ServerProcess> server_;
    size_t prompts_ = 0, questions_ = 0;
};

}  // namespace

TEST_F(ConsoleTerminal, HelpShowsTheHeadingThenAll39CommandsAndThePromptAgain) {
    type_line("/help");
    const std::vector<std::string> lines = screen_lines(server_->output());
    size_t typed = 0;
    while (typed < lines.size() && lines[typed] != "Console> /help") ++typed;
    ASSERT_LT(typed + 41, lines.size()) << server_->output();

    // Nothing (no prompt, no echo) comes between the lines of the answer.
    EXPECT_EQ(without_timestamp(lines[typed + 1]), "INFO: Commands available to you:");
    std::vector<std::string> names;
    for (size_t i = typed + 2; i < typed + 41; ++i) {
        const std::string text = without_timestamp(lines[i]);
        ASSERT_EQ(text.rfind("INFO: [Command: /", 0), 0u) << text;
        ASSERT_NE(text.find(", Description: "), std::string::npos) << text;
        const size_t name_at = std::string("INFO: [Command: ").size();
        names.push_back(text.substr(name_at, text.find(',') - name_at));
    }
    EXPECT_EQ(names.front(), "/wban");
    EXPECT_EQ(names.back(), "/admin");
    for (size_t i = 1; i < names.size(); ++i) EXPECT_GT(names[i - 1], names[i]);  // descending, each once
    EXPECT_EQ(lines[typed + 41], "Console> ");

    ASSERT_TRUE(server_->send_input(CTRL_D));
    EXPECT_EQ(server_->wait_exit(10s), 0);
}

TEST_F(ConsoleTerminal, BanAndUnbanTypedAtTheConsole) {
    TestClient player;
    ASSERT_TRUE(player.connect(server_->port()));
    TestClient::JoinOptions options;
    options.map_x = options.map_y = options.map_z = 64;
    options.name = "Griefer";
    auto join = player.complete_join(options);
    ASSERT_TRUE(join.ok) << join.error;
    // Spawned: the server has taken the join request, and with it the name.
    ASSERT_TRUE(player.wait_for(pkt::ID_CREATE_PLAYER, 5s).has_value());

    type_line("/pban #" + std::to_string(join.player_id) + " griefing");
    EXPECT_EQ(player.wait_disconnect(5s), REASON_BANNED);
    ASSERT_TRUE(server_->wait_for_output("INFO: IP 127.0.0.1 has been permanently banned", 5s)) << server_->output();
    nlohmann::ordered_json entry;
    entry["Name"] = "Griefer";
    entry["IP"] = "127.0.0.1";
    entry["Time"] = 0.0;
    entry["Reason"] = "griefing";
    EXPECT_EQ(nlohmann::ordered_json::parse(server_->read_file("Bans.json").value_or("null")),
              nlohmann::ordered_json({{"Bans", {entry}}}));

    // Kept out on the next attempt, whichever way the refusal arrives.
    auto try_connect = [&] {
        TestClient again;
        if (!again.connect(server_->port())) return again.disconnect_reason();
        return again.wait_disconnect(2s);
    };
    EXPECT_EQ(try_connect(), REASON_BANNED);
    EXPECT_TRUE(
        server_->wait_for_output("Banned user Griefer tried to join with IP: 127.0.0.1 Banned for: griefing", 5s))
        << server_->output();

    type_line("/unban 127.0.0.1");
    ASSERT_TRUE(server_->wait_for_output("INFO: IP 127.0.0.1 unbanned", 5s)) << server_->output();
    EXPECT_EQ(nlohmann::ordered_json::parse(server_->read_file("Bans.json").value_or("null")),
              nlohmann::ordered_json({{"Bans", nlohmann::ordered_json::array()}}));
    EXPECT_EQ(try_connect(), std::nullopt);  // admitted: connected, and nothing ended it

    ASSERT_TRUE(server_->send_input(CTRL_D));
    EXPECT_EQ(server_->wait_exit(10s), 0) << server_->errors();
}

TEST_F(ConsoleTerminal, CtrlCThenEnterStopsTheServer) {
    press_ctrl_c();
    ASSERT_TRUE(server_->send_input("\r"));
    EXPECT_EQ(server_->wait_exit(10s), 0);
    EXPECT_TRUE(server_->wait_for_output("STATUS: Exiting", 5s)) << server_->output();
    EXPECT_EQ(server_->errors(), "");
}

TEST_F(ConsoleTerminal, CtrlCThenNDropsTheHalfTypedLineAndGoesOn) {
    ASSERT_TRUE(server_->send_input("/kick #"));
    ASSERT_TRUE(server_->wait_for_output("Console> \e[0;37m/kick #", 10s)) << server_->output();
    press_ctrl_c();
    // Had "/kick #" been kept, the answer would read "/kick #n" and confirm the exit.
    type_line("n");
    EXPECT_TRUE(server_->running());
    type_line("/server");
    EXPECT_TRUE(server_->wait_for_output("INFO: You are playing on Tessark server.", 5s)) << server_->output();

    ASSERT_TRUE(server_->send_input(CTRL_D));
    EXPECT_EQ(server_->wait_exit(10s), 0);
}

TEST_F(ConsoleTerminal, EndOfInputStopsTheServer) {
    struct Case {
        const char* name;
        std::function<void(ServerProcess&)> end_input;
        bool output_visible;
    };
    const Case cases[] = {
        {"Ctrl+D at an empty prompt", [](ServerProcess& s) { ASSERT_TRUE(s.send_input(CTRL_D)); }, true},
        // The operator closes the window: the input ends with the terminal.
        {"the terminal closed", [](ServerProcess& s) { s.hang_up(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (&c != &cases[0]) start();
        if (HasFatalFailure()) return;
        c.end_input(*server_);
        EXPECT_EQ(server_->wait_exit(10s), 0);
        if (c.output_visible) {
            EXPECT_NE(server_->output().find("STATUS: Exiting"), std::string::npos) << server_->output();
        }
        EXPECT_EQ(server_->errors(), "");
    }
}

// An honest way for the loop to hang: a map file that never answers (here a
// named pipe; a hung network share behaves alike) blocks the world reset a
// player asks for inside a loop pass, so the loop never sees running drop.
// (The settings files, Bans.json among them, are read only when regular.)
TEST_F(ConsoleTerminal, WatchdogEndsAServerWhoseLoopIsStuck) {
    nlohmann::ordered_json config = ServerProcess::minimal_config();
    config["admin_password"] = "Stuck-Loop-1";
    start(config);
    if (HasFatalFailure()) return;
    const std::string map = server_->dir() + "/default.vxl";
    ASSERT_EQ(unlink(map.c_str()), 0);
    ASSERT_EQ(mkfifo(map.c_str(), 0600), 0);
    TestClient player;
    ASSERT_TRUE(player.connect(server_->port()));
    TestClient::JoinOptions options;
    options.map_x = options.map_y = options.map_z = 64;
    auto joined = player.complete_join(options);
    ASSERT_TRUE(joined.ok) << joined.error;
    ASSERT_TRUE(player.send(pkt::ChatMessage{joined.player_id, 0, {"/login admin Stuck-Loop-1"}}));
    bool logged_in = false;
    for (int i = 0; i < 20 && !logged_in; ++i) {
        auto reply = player.wait_for(pkt::ID_CHAT_MESSAGE, 500ms);
        logged_in = reply && std::string(reply->bytes.begin(), reply->bytes.end()).find("logged in as admin") !=
                                 std::string::npos;
    }
    ASSERT_TRUE(logged_in);
    ASSERT_TRUE(player.send(pkt::ChatMessage{joined.player_id, 0, {"/reset"}}));

    // The reset announces the map it loads; opening it then waits for a
    // writer that never comes. (The log is written by a thread of its own, so
    // the line shows though the loop is stuck.)
    ASSERT_TRUE(server_->wait_for_output_count("STATUS: Loading map", 2, 10s)) << server_->output();

    press_ctrl_c();
    ASSERT_TRUE(server_->send_input("\r"));
    const auto confirmed = std::chrono::steady_clock::now();
    std::optional<int> status = server_->wait_exit(20s);
    const auto waited = std::chrono::steady_clock::now() - confirmed;
    ASSERT_TRUE(status.has_value()) << server_->output();
    EXPECT_EQ(*status, 255);  // -1
    EXPECT_GE(waited, std::chrono::milliseconds(SHUTDOWN_GRACE_MS));
    EXPECT_EQ(without_stamps(server_->errors()),
              piped("\e[0;31mERROR: Server did not respond for 5 seconds. Killing it with fire...\e[0;37m\n"));
    EXPECT_EQ(server_->output().find("STATUS: Exiting"), std::string::npos);
}
