/*
 * Turns the result of a scan into the report text, which is built in one string and returned, not
 * printed. summary_text writes a header from the recording's info, then walks the events once,
 * formatting each through event_text while tallying it, and closes with totals and one sentence on
 * how the file ended. The smaller helpers build the names, scores and kill phrases that those
 * lines share. Names and chat from the recording go through shown before they join the output.
 * Nothing is kept between calls, and the scan is only read.
 */
#include "summary.h"

#include <cstdio>

#include "game/weapon_table.h"
#include "log/log.h"  // the format attribute

namespace {

// Declared apart from its definition because GCC does not accept the attribute on a definition.
// Argument 1 is the format, and the arguments from 2 on are checked against it.
std::string printed(const char* format, ...) TESSARK_PRINTF(1, 2);
std::string printed(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char buffer[512];
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    // vsnprintf returns the length the full text needed, not what it stored, so the count is
    // capped: a 600-character result yields the 511 characters that fit before the terminator. A
    // negative return, an encoding error, becomes an empty string.
    return n < 0 ? std::string() : std::string(buffer, std::min<size_t>(size_t(n), sizeof buffer - 1));
}

std::string weapon_name(uint8_t weapon) {
    switch (weapon) {
        case WEAPON_RIFLE:
            return "rifle";
        case WEAPON_SMG:
            return "submachine gun";
        case WEAPON_SHOTGUN:
            return "shotgun";
        default:
            return "weapon " + std::to_string(int(weapon));
    }
}

// The id stays beside the name, since two players may share one: "Ann (#3)", or just "#3" when no
// name is known.
std::string player_text(uint8_t id, const std::string& name) {
    return name.empty() ? printed("#%d", int(id)) : printed("%s (#%d)", shown(name).c_str(), int(id));
}

std::string team_text(const RecordingScan& scan, uint8_t team) {
    // This test also guards the index: only 0 and 1 reach team_names, and any other value gets a
    // text of its own.
    if (team < 2) return shown(scan.team_names[team]);
    return team == TEAM_SPECTATOR ? "spectators" : printed("team %d", int(team));
}

// Team 0 stands on the left and team 1 on the right, so scores {3, 5} read as "A 3 : 5 B" for
// teams named A and B.
std::string score_text(const RecordingScan& scan, const std::array<uint8_t, 2>& score) {
    return printed("%s %d : %d %s", team_text(scan, 0).c_str(), int(score[0]), int(score[1]),
                   team_text(scan, 1).c_str());
}

std::string kill_text(const MatchEvent& e) {
    const std::string victim = player_text(e.other, e.other_name);
    const std::string killer = player_text(e.player, e.name);
    // detail means something different for each event kind. For a kill it is the cause, and causes
    // 4 to 6 leave the killer out of the sentence.
    switch (e.detail) {
        case 0:
            return killer + " killed " + victim + " with the " + weapon_name(e.weapon);
        case 1:
            return killer + " killed " + victim + " with the " + weapon_name(e.weapon) + " (head shot)";
        case 2:
            return killer + " killed " + victim + " with the spade";
        case 3:
            return killer + " killed " + victim + " with a grenade";
        case 4:
            return victim + " fell to death";
        case 5:
            return victim + " died changing team";
        case 6:
            return victim + " died changing weapon";
        default:
            return killer + " killed " + victim + printed(" (kill type %d)", int(e.detail));
    }
}

std::string event_text(const RecordingScan& scan, const MatchEvent& e) {
    using Kind = MatchEvent::Kind;
    switch (e.kind) {
        case Kind::Join:
            return "join     " + player_text(e.player, e.name) + " joined " + team_text(scan, e.team);
        case Kind::Leave:
            return "leave    " + player_text(e.player, e.name) + " left";
        case Kind::TeamChange:
            return "team     " + player_text(e.player, e.name) + " is now in " + team_text(scan, e.team);
        case Kind::Kill:
            return "kill     " + kill_text(e);
        case Kind::Capture:
            // For a capture, a nonzero detail marks the one that won the match.
            return "capture  " + player_text(e.player, e.name) + " captured the intel for " + team_text(scan, e.team) +
                   ": " + score_text(scan, e.score) + (e.detail ? ", the match is won" : "");
        case Kind::Chat: {
            // For chat, detail 2 is a server message and is printed without a player, 1 is team
            // chat, and any other value is ordinary chat.
            if (e.detail == 2) return "server   " + shown(e.text);
            const char* where = e.detail == 1 ? "team chat" : "chat";
            // Only the prefix goes through printed; the message is appended afterwards so that its
            // buffer limit cannot cut a long chat line. The padding to 8 lines "chat" up with the
            // other tags, while "team chat" has 9 characters and pushes its text one column right.
            return printed("%-8s %s: ", where, player_text(e.player, e.name).c_str()) + shown(e.text);
        }
        case Kind::Score:
            return "score    " + score_text(scan, e.score);
    }
    // Reached by a kind without a case above; summary_text then still prints a line holding the
    // time alone.
    return "";
}

}  // namespace

std::string clock_text(uint32_t ms) {
    const uint32_t s = ms / 1000;
    // Fractions of a second are dropped: 3725999 ms gives 3725 s and "1:02:05", while 3599999 ms
    // still prints "59:59".
    if (s >= 3600) return printed("%u:%02u:%02u", s / 3600, s / 60 % 60, s % 60);
    return printed("%02u:%02u", s / 60, s % 60);
}

std::string shown(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Plain char may be signed, which would make bytes from 0x80 up negative and so below
        // 0x20. As unsigned values they pass unchanged, which keeps UTF-8 names readable. A
        // newline becomes \x0a, so a chat message cannot break its event line in two.
        const uint8_t b = uint8_t(c);
        if (b < 0x20 || b == 0x7F)
            out += printed("\\x%02x", b);
        else
            out += c;
    }
    return out;
}

std::string summary_text(const std::string& path, const RecordingScan& scan) {
    const RecordingInfo& info = scan.info;
    std::string out;
    auto line = [&](const std::string& text) { out += text + "\n"; };
    line("Recording " + shown(path) + printed(" (format %d.%d)", int(info.major), int(info.minor)));
    if (!info.server.empty()) line("Server:   " + shown(info.server));
    std::string map = info.map.empty() ? "(unnamed)" : shown(info.map);
    if (scan.have_map)
        map += printed(", %d x %d x %d", int(scan.size_x), int(scan.size_y), int(scan.size_z));
    else
        map += ", no world recorded";
    line("Map:      " + map);
    line("Mode:     " + (info.mode.empty() ? std::string("(not given)") : shown(info.mode)));
    if (!info.start.empty()) line("Started:  " + shown(info.start));
    // The exact time follows the rounded clock: 65250 ms prints as "01:05 (65.250 s)".
    line("Duration: " + clock_text(scan.last_ms) + printed(" (%u.%03u s)", scan.last_ms / 1000, scan.last_ms % 1000));
    line("Teams:    " + team_text(scan, 0) + ", " + team_text(scan, 1));
    if (!info.players.empty()) {
        std::string names;
        for (const HeaderPlayer& p : info.players) {
            if (!names.empty()) names += ", ";
            names += player_text(uint8_t(p.id), p.name);
        }
        line("Players at the start: " + names);
    }
    line("");

    // These count the events listed below, so those in events_dropped are not included. The block
    // change total, by contrast, adds changes_dropped to the stored changes.
    size_t kills = 0, captures = 0, chats = 0, joins = 0, leaves = 0;
    for (const MatchEvent& e : scan.events) {
        line("[" + clock_text(e.time_ms) + "] " + event_text(scan, e));
        switch (e.kind) {
            case MatchEvent::Kind::Kill:
                kills++;
                break;
            case MatchEvent::Kind::Capture:
                captures++;
                break;
            case MatchEvent::Kind::Chat:
                chats++;
                break;
            case MatchEvent::Kind::Join:
                joins++;
                break;
            case MatchEvent::Kind::Leave:
                leaves++;
                break;
            // Team changes and score events are listed but have no total.
            default:
                break;
        }
    }
    if (scan.events_dropped)
        line(printed("... and %llu more events, not listed", (unsigned long long)scan.events_dropped));
    line("");
    if (scan.score_known) line("Final score: " + score_text(scan, scan.final_score));
    line(printed("%zu kills, %zu captures, %zu chat lines, %zu joins, %zu leaves, %llu block changes", kills, captures,
                 chats, joins, leaves, (unsigned long long)(scan.changes.size() + scan.changes_dropped)));
    line(printed("%llu records: %llu packets, %llu keyframes", (unsigned long long)scan.records,
                 (unsigned long long)scan.packets, (unsigned long long)scan.keyframes));
    if (scan.unknown_kinds)
        line(printed("Skipped %llu records of unknown kinds", (unsigned long long)scan.unknown_kinds));
    if (scan.unknown_packets)
        line(printed("Skipped %llu packets of unknown ids", (unsigned long long)scan.unknown_packets));
    if (scan.bad_keyframes) line(printed("%llu keyframes were damaged", (unsigned long long)scan.bad_keyframes));
    if (scan.map_malformed) line("The recorded world does not decode fully");
    // One closing sentence is chosen, in this order: an end record outranks the damaged flag,
    // which outranks cut_short. The last branch covers a file with none of the three set.
    if (scan.ended)
        line("The recording ended in order" + (scan.end_reason.empty() ? "" : " (" + shown(scan.end_reason) + ")") +
             ".");
    else if (scan.damaged)
        line("The file is damaged at " + clock_text(scan.last_ms) + ": summarised up to there.");
    else if (scan.cut_short)
        line("The file is cut short at " + clock_text(scan.last_ms) + ": summarised up to its cut.");
    else
        line("The file ends without an end record: summarised up to its last record.");
    return out;
}
