/*
 * Remembers who started a job and delivers the reply when it ends, perhaps many steps later.
 * job_caller notes the console or the player's connection while the command runs;
 * answer_job_caller looks the player up again before sending.
 */
#include "journal/journal_job.h"

#include <chrono>

#include "core/command.h"
#include "core/server.h"
#include "log/messages.h"

namespace {

Player* still_there(Server& server, const JobCaller& caller) {
    // ENet reuses its peers, so the id and the pointer could both match a later connection;
    // connectID tells the two apart.
    Player* p = server.players.get(caller.id);
    if (!p || p->state == STATE_LEFT || !p->peer || p->peer != caller.peer || p->peer->connectID != caller.connect_id)
        return nullptr;
    return p;
}

}  // namespace

uint64_t job_clock_ns() {
    return uint64_t(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

JobCaller job_caller(const CommandCall& call) {
    JobCaller caller;
    caller.from_console = call.from_console || !call.player;
    if (!caller.from_console) {
        caller.id = call.player->id;
        caller.peer = call.player->peer;
        caller.connect_id = call.player->peer ? call.player->peer->connectID : 0;
    } else if ((caller.later = later_replies_here())) {
        // Announces the first line now; answer_job_caller adds the rest, so a reply of three lines
        // is expected as 1 + 2.
        caller.later->expect();
    }
    return caller;
}

void answer_job_caller(Server& server, const JobCaller& caller, const std::vector<std::string>& lines) {
    if (caller.from_console) {
        // One more reply to wait for per extra line, before any of them arrives.
        if (caller.later)
            for (size_t i = 1; i < lines.size(); ++i) caller.later->expect();
        for (const std::string& line : lines) send_later_console_reply(caller.later, line);
    } else if (Player* p = still_there(server, caller)) {
        for (const std::string& line : lines) send_reply(server, p, false, "%s", line.c_str());
    }
}
