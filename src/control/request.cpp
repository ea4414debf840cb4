#include "control/request.h"

#include <mutex>

#include "commands/parser.h"
#include "control/framing.h"
#include "core/loop_wake.h"
#include "core/server.h"
#include "log/log.h"
#include "log/messages.h"

namespace {

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool blank(std::string_view line) {
    for (char c : line)
        if (!is_white_space(c)) return false;
    return true;
}

bool holds_control_bytes(std::string_view line) {
    for (char c : line) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return true;
    }
    return false;
}

// The first word as typed (not folded), after any white space.
std::string_view word_as_typed(std::string_view line) {
    size_t start = 0;
    while (start < line.size() && is_white_space(line[start])) ++start;
    size_t end = start;
    while (end < line.size() && !is_white_space(line[end])) ++end;
    return line.substr(start, end - start);
}

}  // namespace

std::string control_log_text(const Server& server, std::string_view line) {
    const std::string word = command_word(line);
    if (word == "/login" || server.commands.find(word) == server.commands.end())
        return std::string(word_as_typed(line));
    return std::string(line);
}

std::string control_answer(Server& server, std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (blank(line)) return control_status_record(ControlStatus::Refused, "empty line");
    if (holds_control_bytes(line)) return control_status_record(ControlStatus::Refused, "control bytes in the line");

    std::string answer;
    bool known = false;
    std::shared_ptr<LaterReplies> later;
    {
        // Between two loop passes, as for a line typed at the console.
        std::lock_guard<std::mutex> guard(server.lock);
        log_info("Control socket command: %s", control_log_text(server, line).c_str());
        ReplyCapture capture;
        known = run_command_line(server, nullptr, line, true);
        for (const std::string& reply : capture.lines()) answer += control_reply_record(reply);
        later = capture.later();
    }
    // What the command queued (packets, a stop) is the loop's to carry out.
    loop_wake();
    // A ban is answered once it is written, passes later: waited for here,
    // without the lock, so that the game goes on meanwhile.
    for (const std::string& reply : later->wait(CONTROL_LATER_REPLY_WAIT)) answer += control_reply_record(reply);
    answer += control_status_record(known ? ControlStatus::Ran : ControlStatus::Unknown);
    return answer;
}
