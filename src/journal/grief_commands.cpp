/*
 * Turns the text of the three staff commands into jobs on the journal room. Each command fetches
 * the room, splits its argument, resolves a name to a session where it takes one, and turns
 * minutes into a start time. The job is then queued and one slice is run at once; later slices
 * come with the room's tick events. Session 0 has two meanings: in a Subject, a player with
 * nothing journaled yet, and when handed to an undo, everyone.
 */
#include "journal/grief_commands.h"

#include <cctype>
#include <charconv>
#include <optional>
#include <string_view>

#include "commands/player_ref.h"
#include "core/command.h"
#include "core/server.h"
#include "journal/grief_job.h"
#include "journal/journal.h"
#include "journal/undo_job.h"
#include "log/messages.h"

namespace {

constexpr uint64_t NS_PER_MINUTE = 60'000'000'000ull;
constexpr uint32_t DEFAULT_MINUTES = 10;
// At this limit the window is 6e16 ns, well within 64 bits, so the product in window_start cannot
// overflow.
constexpr uint32_t MAX_MINUTES = 1'000'000;

// "NAME [MINUTES]": the last word is the minutes when it is a number.
struct NameAndMinutes {
    std::string name;
    std::optional<uint32_t> minutes;
    // Set when the last word is all digits but out of range, as in "Bob 0"; the callers then
    // answer with the usage line.
    bool bad_minutes = false;
};

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// A whole number of minutes, 1 to MAX_MINUTES; nothing for any other text.
std::optional<uint32_t> parse_minutes(std::string_view word) {
    uint64_t v = 0;
    // from_chars stops at the first character that is no digit, so the end is compared too: "15x"
    // would read as 15 but is refused. A number too long for 64 bits comes back as an error.
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), v);
    if (error != std::errc() || end != word.data() + word.size() || v == 0 || v > MAX_MINUTES) return std::nullopt;
    return uint32_t(v);
}

bool all_digits(std::string_view word) {
    if (word.empty()) return false;
    for (char c : word)
        if (c < '0' || c > '9') return false;
    return true;
}

// "Player 2 10" gives the name "Player 2" and 10 minutes, but "Player 2" gives "Player" and 2. A
// single word has no blank to split at, so "1234" stays a name.
NameAndMinutes split_name(std::string_view text) {
    NameAndMinutes out;
    text = trim(text);
    const size_t blank = text.find_last_of(" \t");
    if (blank != std::string_view::npos) {
        const std::string_view last = text.substr(blank + 1);
        // Digits are tested apart from the range, so "Bob 2000000" is reported as bad minutes
        // rather than looked up as a name.
        if (all_digits(last)) {
            out.minutes = parse_minutes(last);
            out.bad_minutes = !out.minutes;
            text = trim(text.substr(0, blank));
        }
    }
    out.name = std::string(text);
    return out;
}

uint64_t window_start(Server& server, uint32_t minutes) {
    const uint64_t now = server.now_ns();
    const uint64_t span = uint64_t(minutes) * NS_PER_MINUTE;
    // Stops at 0, as the unsigned difference would otherwise wrap to a huge time; a start of 0
    // takes in every entry.
    return now > span ? now - span : 0;
}

// Whom a command names: a connected player by "#id" or by name, or else the
// latest session of the journal with that name (a player who has left).
struct Subject {
    std::string name;
    uint32_t session = 0;  // 0: connected but no change journaled yet
};

std::optional<Subject> find_subject(Server& server, const JournalRoom& room, const std::string& text) {
    if (const std::optional<uint8_t> id = parse_player_reference(text)) {
        const Player* p = find_player(server, *id);
        // A reference to no connected player ends here, without trying the text as a name in the
        // journal.
        if (!p || p->state == STATE_LEFT) return std::nullopt;
        return Subject{p->name, room.current_session(*id)};
    }
    std::optional<Subject> found;
    server.players.for_each([&](Player& p) {
        if (!found && p.state != STATE_LEFT && p.name == text) found = Subject{p.name, room.current_session(p.id)};
    });
    // A connected player wins over the journal's sessions of that name, even with session 0.
    if (found) return found;
    if (const std::optional<uint32_t> session = room.store().latest_session(text)) return Subject{text, *session};
    return std::nullopt;
}

void reply(Server& server, CommandCall& call, const std::string& text) {
    // The text can hold a player's name, so it goes through "%s": a percent sign in it must not be
    // read as a format.
    send_reply(server, call.player, call.from_console, "%s", text.c_str());
}

void run_griefcheck(Server& server, CommandCall& call, JournalRoom& room) {
    const NameAndMinutes args = split_name(call.argc > 1 ? call.argv[1] : "");
    if (args.name.empty() || args.bad_minutes) return reply(server, call, "Usage: /griefcheck NAME|#ID [MINUTES]");
    const std::optional<Subject> subject = find_subject(server, room, args.name);
    if (!subject) return reply(server, call, "No player or journal session of that name");
    const uint32_t minutes = args.minutes.value_or(DEFAULT_MINUTES);
    const std::string heading = "Griefcheck of " + subject->name + ", last " + std::to_string(minutes) + " minutes:";
    // Session 0 has no entries to count, so an empty report is answered without a job.
    if (subject->session == 0) {
        reply(server, call, heading);
        for (const std::string& line : grief_lines(GriefReport{})) reply(server, call, line);
        return;
    }
    room.start_job(std::make_unique<GriefJob>(room.store(), subject->session, window_start(server, minutes),
                                              server.match.map, job_caller(call), heading,
                                              "Griefcheck of " + subject->name + ", whole journal:"));
    // The first slice at once: over a short journal the reply comes before the command returns.
    room.step_jobs(server);
}

void start_undo(Server& server, CommandCall& call, JournalRoom& room, uint32_t session, uint64_t since,
                std::string what) {
    // A queued griefcheck does not block an undo, but the slice run below is then the
    // griefcheck's, since only the front job is stepped.
    if (room.undo_running()) return reply(server, call, "An undo is running already; try again once it is done");
    room.start_job(std::make_unique<UndoJob>(room.store(), session, since, job_caller(call), std::move(what)));
    // The first slice at once: a small undo is answered before the command returns.
    room.step_jobs(server);
}

void run_undo(Server& server, CommandCall& call, JournalRoom& room) {
    const NameAndMinutes args = split_name(call.argc > 1 ? call.argv[1] : "");
    if (args.name.empty() || args.bad_minutes) return reply(server, call, "Usage: /undo NAME|#ID [MINUTES]");
    const std::optional<Subject> subject = find_subject(server, room, args.name);
    if (!subject) return reply(server, call, "No player or journal session of that name");
    // This must return before start_undo, where session 0 would select everyone's changes instead
    // of this player's.
    if (subject->session == 0) return reply(server, call, subject->name + " has changed no blocks on this map");
    const uint32_t minutes = args.minutes.value_or(DEFAULT_MINUTES);
    start_undo(server, call, room, subject->session, window_start(server, minutes), "Undo of " + subject->name);
}

void run_rollback(Server& server, CommandCall& call, JournalRoom& room) {
    const std::optional<uint32_t> minutes = call.argc > 1 ? parse_minutes(trim(call.argv[1])) : std::nullopt;
    if (!minutes) return reply(server, call, "Usage: /rollback MINUTES");
    start_undo(server, call, room, 0, window_start(server, *minutes),
               "Rollback of " + std::to_string(*minutes) + " minutes");
}

// The room the commands work on; null (and the caller told) while there is none.
JournalRoom* journal_of(Server& server, CommandCall& call) {
    if (!server.journal) reply(server, call, "The block journal is off");
    return server.journal.get();
}

}  // namespace

std::shared_ptr<JournalRoom> install_journal(Server& server) {
    auto room = std::make_shared<JournalRoom>(server.config.journal_max_changes);
    server.journal = room;
    server.events.add(room);
    // Called directly for the current map; later maps reach it through MapStartEvent.
    room->start_map(server);
    return room;
}

void cmd_griefcheck(Server& server, CommandCall& call) {
    if (JournalRoom* room = journal_of(server, call)) run_griefcheck(server, call, *room);
}

void cmd_undo(Server& server, CommandCall& call) {
    if (JournalRoom* room = journal_of(server, call)) run_undo(server, call, *room);
}

void cmd_rollback(Server& server, CommandCall& call) {
    if (JournalRoom* room = journal_of(server, call)) run_rollback(server, call, *room);
}
