// System text sent to players, and command answers that go to the console
// instead. Every function takes a printf-style format; text from players or
// the console is only ever an argument to a "%s" in a fixed format.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"

struct Server;
struct Player;

// While one lives, the console replies made on its thread are kept in it
// instead of going to the log: the control socket hands them to its client.
// Broadcast echoes and staff notices, which others saw too, still reach the
// log as well. Captures nest; the innermost one takes the lines.
// Console replies that come after the call that asked for them (a ban is
// answered once it is written, in a later pass on the loop's thread), for
// the capture that was active when the command ran. Shared between threads.
class LaterReplies {
  public:
    // One more reply to come.
    void expect();
    // One that came.
    void deliver(std::string text);
    // Waits until every reply expected has come or the time has passed, and
    // hands over those that came.
    std::vector<std::string> wait(std::chrono::milliseconds limit);

  private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::string> lines_;
    size_t pending_ = 0;
};

class ReplyCapture {
  public:
    ReplyCapture();
    ~ReplyCapture();
    ReplyCapture(const ReplyCapture&) = delete;
    ReplyCapture& operator=(const ReplyCapture&) = delete;

    const std::vector<std::string>& lines() const { return lines_; }
    void add(std::string text) { lines_.push_back(std::move(text)); }
    const std::shared_ptr<LaterReplies>& later() const { return later_; }

  private:
    std::vector<std::string> lines_;
    std::shared_ptr<LaterReplies> later_ = std::make_shared<LaterReplies>();
    ReplyCapture* outer_;
};

// Where a console reply that comes later goes: the innermost capture of this
// thread, or null (the reply then goes to the log when it comes).
std::shared_ptr<LaterReplies> later_replies_here();
// A console reply that came later: to the capture that waits for it, or the
// log when none does.
void send_later_console_reply(const std::shared_ptr<LaterReplies>& later, const std::string& text);

// System text to one player.
void send_server_message(Server& server, Player& player, const char* format, ...) TESSARK_PRINTF(3, 4);
// The answer to a command: the console log when it came from the console,
// otherwise a system message to the player (who may be null for the console).
void send_reply(Server& server, Player* player, bool from_console, const char* format, ...) TESSARK_PRINTF(4, 5);
// An answer to the console alone: the INFO line, or the capture of this thread.
void send_console_reply(const char* format, ...) TESSARK_PRINTF(1, 2);
// A copy of a line the log has had already, for the capture of this thread
// (the control socket's client); nothing without one.
void send_console_copy(const char* format, ...) TESSARK_PRINTF(1, 2);
// System text to every player in the game, and to the console when asked.
void broadcast_server_message(Server& server, bool echo_to_console, const char* format, ...) TESSARK_PRINTF(3, 4);
// System text to the console and to every staff member in the game.
void send_staff_message(Server& server, const char* format, ...) TESSARK_PRINTF(2, 3);
