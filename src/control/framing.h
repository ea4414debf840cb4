// The control socket's conversation, shared by the server and tessark-ctl.
//
// One command per connection. The client sends one line, at most
// CONTROL_LINE_MAX bytes with its "\n" (the end of its sending counts as the
// line's end too). The server answers with records of one line each:
//
//     > TEXT          one reply of the command, as the console would show it
//                     (control bytes written as \xHH, so a reply is one line)
//     = ok            last record: the command ran
//     = unknown       last record: the line names no command
//     = error REASON  last record: the line was not run
//
// and closes the connection after the last record.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// In the run folder, beside config.json.
constexpr const char* CONTROL_SOCKET_NAME = "tessark.sock";
// A request line with its "\n".
constexpr size_t CONTROL_LINE_MAX = 4096;

enum class ControlStatus { Ran, Unknown, Refused };

// "> TEXT\n", with control bytes (tabs aside) shown as \xHH.
std::string control_reply_record(std::string_view text);
// "= ok\n", "= unknown\n" or "= error REASON\n".
std::string control_status_record(ControlStatus status, std::string_view reason = {});

// One record as the client reads it (its "\n" taken off).
struct ControlRecord {
    bool is_status = false;
    std::string text;  // the reply, or the reason of a refusal
    ControlStatus status = ControlStatus::Ran;
};
// nullopt for a line that is no record.
std::optional<ControlRecord> parse_control_record(std::string_view line);
