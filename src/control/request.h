// One request of the control socket, run as a console line: under the server
// lock, with every right of the console, its replies captured for the client.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

struct Server;

// How long a request waits for the replies that come after its command
// (a ban is answered once its write is done), well within the client's wait.
constexpr std::chrono::milliseconds CONTROL_LATER_REPLY_WAIT{5'000};

// Runs the line (without its "\n"; one "\r" before it is dropped) and returns
// the whole answer, reply records and then the status record. Logs the line
// first, as control_log_text shows it. A line that is blank or holds control
// bytes (tabs aside) is refused unrun. Takes server.lock.
std::string control_answer(Server& server, std::string_view line);

// What the log shows of a request: the whole line, or only its first word for
// /login and for a word that names no command (a mistyped login), whose
// arguments may hold a password. Called with server.lock held.
std::string control_log_text(const Server& server, std::string_view line);
