#include "bans/ban_commands.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bans/ban_gate.h"
#include "bans/ban_store.h"
#include "core/command.h"
#include "core/server.h"
#include "log/log.h"
#include "log/messages.h"

namespace {

using nlohmann::ordered_json;

// "Name" of a ban that removed nobody, and the text of a missing address key.
constexpr const char* NOBODY = "Deuce";
constexpr const char* ANY_ADDRESS = "0.0.0.0";

// The fixed durations of the ban family, in minutes; 0 is permanent.
struct BanWord {
    const char* word;
    double minutes;
    bool reads_duration;  // only /ban takes a duration from its argument
};

constexpr BanWord BAN_WORDS[] = {
    {"/pban", 0, false},     {"/hban", 360, false},   {"/dban", 1440, false},
    {"/wban", 10080, false}, {"/mban", 44640, false}, {"/ban", 0, true},
};

const BanWord& ban_word(const std::string& word) {
    for (const BanWord& w : BAN_WORDS)
        if (word == w.word) return w;
    log_warning("Cant recognize ban command");
    return BAN_WORDS[0];
}

double current_minutes(Server& server) { return double(server.now_ns()) / 60'000'000'000.0; }

// The list is kept in memory; a file that cannot be read or parsed (someone
// else broke it) is left exactly as it is, so the bans it holds survive
// until the operator repairs it, and the command stops.
bool open_bans(Server& server, CommandCall& call) {
    std::string error;
    if (ban_list_ready(server, &error)) return true;
    log_failure("Ban list %s is unreadable (%s); left untouched", server.bans_path.c_str(), error.c_str());
    send_reply(server, call.player, call.from_console, "Ban list could not be read (%s); nothing was changed",
               error.c_str());
    return false;
}

// A reply formatted now and sent once the change is written.
std::string reply_text(const char* format, ...) TESSARK_PRINTF(1, 2);
std::string reply_text(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(length > 0 ? size_t(length) : 0, '\0');
    if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}

ordered_json::array_t& bans_of(Server& server) {
    return server.ban_list.document["Bans"].get_ref<ordered_json::array_t&>();
}

// The text of an entry's key, or nullopt when the entry has no such key.
std::optional<std::string> key_text(const ordered_json& entry, const char* key) { return ban_key_text(entry, key); }

// True when the entry's key, as key_text reads it, is the given text.
bool key_is(const ordered_json& entry, const char* key, const std::string& text) {
    if (!entry.is_object()) return false;
    auto it = entry.find(key);
    if (it == entry.end()) return false;
    if (it->is_string()) return it->get_ref<const std::string&>() == text;
    return it->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) == text;
}

void warn_no_start() { log_warning("Failed to find start of range in config, falling back to \"%s\"", ANY_ADDRESS); }

void warn_no_end() { log_warning("Failed to find end of range in config, falling back to \"%s\"", ANY_ADDRESS); }

std::string range_start_text(const ordered_json& entry) {
    if (auto text = key_text(entry, "start_of_range")) return *text;
    warn_no_start();
    return ANY_ADDRESS;
}

std::string range_end_text(const ordered_json& entry) {
    if (auto text = key_text(entry, "end_of_range")) return *text;
    warn_no_end();
    return ANY_ADDRESS;
}

// "#" and an id 0 to 255 by the string-to-integer rule; pos ends after the id.
std::optional<uint8_t> read_player_reference(const std::string& text, size_t& pos) {
    if (text.size() < 2 || text[0] != '#') return std::nullopt;
    const char* start = text.c_str() + 1;
    char* end = nullptr;
    long value = std::strtol(start, &end, 10);
    if (end == start || static_cast<unsigned long>(value) > 255) return std::nullopt;
    pos = 1 + size_t(end - start);
    return static_cast<uint8_t>(value);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A reason: everything after a blank at pos, when anything follows it.
std::optional<std::string> read_reason(const std::string& text, size_t pos) {
    if (pos + 1 < text.size() && is_blank(text[pos])) return text.substr(pos + 1);
    return std::nullopt;
}

// A number right after the character at pos, whatever that character is; pos
// ends after the number. Only finite numbers count: "inf" or "nan" would give
// an expiry that JSON cannot hold.
std::optional<double> read_duration(const std::string& text, size_t& pos) {
    if (pos >= text.size()) return std::nullopt;
    const char* start = text.c_str() + pos + 1;
    char* end = nullptr;
    double value = std::strtod(start, &end);
    if (end == start || !std::isfinite(value)) return std::nullopt;
    pos = size_t(end - text.c_str());
    return value;
}

// The connected players a new ban removes, and the name it records: that of
// the first of them in table order.
struct Removed {
    std::string name = NOBODY;
    std::vector<uint8_t> ids;
};

template <class Covers>
Removed players_covered(Server& server, Covers covers) {
    Removed removed;
    server.players.for_each([&](Player& p) {
        if (p.state == STATE_LEFT || !covers(p)) return;
        if (removed.ids.empty()) removed.name = p.name;
        removed.ids.push_back(p.id);
    });
    return removed;
}

// Appends the entry; only a ban that was saved removes anyone, so a failed
// command leaves both the file and the players as they were.
void store_ban(Server& server, CommandCall& call, ordered_json entry, const Removed& removed, std::string reply) {
    BanTicket ticket = ban_ticket(call, std::move(reply));
    for (uint8_t id : removed.ids)
        if (const Player* p = server.players.get(id)) ticket.remove.push_back(ban_caller(*p));
    std::vector<BanChange> changes;
    changes.push_back(BanChange::append(std::move(entry)));
    ban_list_commit(server, std::move(changes), std::move(ticket));
}

}  // namespace

void cmd_ban(Server& server, CommandCall& call) {
    if (call.argc != 2) {
        send_reply(server, call.player, call.from_console, "You did not enter IP or entered incorrect argument");
        return;
    }
    const std::string& arg = call.argv[1];
    size_t pos = 0;
    std::optional<BanAddress> address = read_address_text(arg, pos);
    if (!address) {
        std::optional<uint8_t> id = read_player_reference(arg, pos);
        if (!id) {
            send_reply(server, call.player, call.from_console, "Invalid IP format");
            return;
        }
        const Player* target = server.players.get(*id);
        if (!target || target->state == STATE_LEFT) {
            send_reply(server, call.player, call.from_console, "Player with ID %hhu does not exist", *id);
            return;
        }
        address = BanAddress{target->ip, target->ip_prefix};
    }

    const BanWord& word = ban_word(call.argv[0]);
    double duration = word.minutes;
    size_t reason_at = pos;
    if (word.reads_duration) duration = read_duration(arg, reason_at).value_or(0.0);
    double time = 0.0;
    if (duration > 0.0) {
        // Summed in single precision: present-day expiries fall on even minutes.
        float expiry = float(current_minutes(server)) + float(duration);
        // A duration beyond what a float holds is as good as permanent.
        time = std::isfinite(expiry) ? double(expiry) : 0.0;
    } else if (duration < 0.0) {
        time = duration;  // stored as it stands: an entry that has already run out
    }
    std::optional<std::string> reason = read_reason(arg, reason_at);
    const std::string text = ban_address_text(*address);

    Removed removed = players_covered(server, [&](const Player& p) { return p.ip == address->octets; });
    ordered_json entry = ordered_json::object();
    entry["Name"] = removed.name;
    entry["IP"] = text;
    entry["Time"] = time;
    if (reason) entry["Reason"] = *reason;
    if (!open_bans(server, call)) return;

    std::string reply = time == 0.0 ? reply_text("IP %s has been permanently banned", text.c_str())
                                    : reply_text("IP %s has been for %f minutes", text.c_str(), duration);
    store_ban(server, call, std::move(entry), removed, std::move(reply));
}

void cmd_banrange(Server& server, CommandCall& call) {
    if (call.argc != 2) {
        send_reply(server, call.player, call.from_console, "You did not enter IP or entered incorrect argument");
        return;
    }
    const std::string& arg = call.argv[1];
    size_t pos = 0;
    std::optional<BanAddress> first = read_address_text(arg, pos);
    std::optional<BanAddress> last;
    if (first && pos < arg.size()) {
        ++pos;  // the one separator, whatever it is
        last = read_address_text(arg, pos);
    }
    if (!first || !last) {
        send_reply(server, call.player, call.from_console, "Invalid IP format");
        return;
    }
    size_t reason_at = pos;
    double duration = read_duration(arg, reason_at).value_or(0.0);
    double time = duration == 0.0 ? 0.0 : current_minutes(server) + duration;
    std::optional<std::string> reason = read_reason(arg, reason_at);
    const std::string start_text = ban_address_text(*first);
    const std::string end_text = ban_address_text(*last);

    const uint32_t low = address_value(first->octets), high = address_value(last->octets);
    Removed removed = players_covered(server, [&](const Player& p) {
        uint32_t value = address_value(p.ip);
        return low <= value && value <= high;
    });
    ordered_json entry = ordered_json::object();
    entry["Name"] = removed.name;
    entry["start_of_range"] = start_text;
    entry["end_of_range"] = end_text;
    entry["Time"] = time;
    if (reason) entry["Reason"] = *reason;
    if (!open_bans(server, call)) return;

    // Worded as the address bans word theirs, with the duration stored.
    std::string reply =
        time == 0.0
            ? reply_text("IP range %s-%s has been permanently banned", start_text.c_str(), end_text.c_str())
            : reply_text("IP range %s-%s has been for %f minutes", start_text.c_str(), end_text.c_str(), duration);
    store_ban(server, call, std::move(entry), removed, std::move(reply));
}

void cmd_unban(Server& server, CommandCall& call) {
    size_t pos = 0;
    std::optional<BanAddress> address;
    if (call.argc == 2) address = read_address_text(call.argv[1], pos);
    if (!address) {
        send_reply(server, call.player, call.from_console, "Incorrect amount of arguments or invalid IP");
        return;
    }
    const std::string text = ban_address_text(*address);
    if (!open_bans(server, call)) return;

    // Address entries only: a range entry has no address of its own, so it
    // is never taken for one (it once read as 0.0.0.0 here).
    const auto& bans = bans_of(server);
    const auto& keys = server.ban_list.keys;
    const uint64_t hash = ban_text_hash(text);
    std::vector<size_t> matching;
    for (size_t i = 0; i < keys.size(); ++i)
        if ((keys[i].flags & BanList::Keys::ADDRESS) && keys[i].ip == hash && key_is(bans[i], "IP", text))
            matching.push_back(i);
    if (matching.empty()) {
        ban_list_answer(server, ban_ticket(call, reply_text("IP %s not found in banned IP list", text.c_str())));
        return;
    }
    std::vector<BanChange> changes;
    changes.push_back(BanChange::erase(std::move(matching)));
    ban_list_commit(server, std::move(changes), ban_ticket(call, reply_text("IP %s unbanned", text.c_str())));
}

void cmd_unbanrange(Server& server, CommandCall& call) {
    size_t pos = 0;
    std::optional<BanAddress> first, last;
    if (call.argc == 2) first = read_address_text(call.argv[1], pos);
    if (first) last = read_address_text(call.argv[1], pos);  // its own leading blanks are skipped
    if (!first || !last) {
        send_reply(server, call.player, call.from_console, "Incorrect amount of arguments or invalid IP");
        return;
    }
    const std::string start_text = ban_address_text(*first);
    const std::string end_text = ban_address_text(*last);
    if (!open_bans(server, call)) return;

    const auto& bans = bans_of(server);
    const auto& keys = server.ban_list.keys;
    const uint64_t hash = ban_range_hash(start_text, end_text);
    std::vector<size_t> matching;
    for (size_t i = 0; i < keys.size(); ++i) {
        // Both keys are read (and warned about) for every entry; only range
        // entries can match, so an address entry never reads as 0.0.0.0-0.0.0.0.
        if (!(keys[i].flags & BanList::Keys::HAS_START)) warn_no_start();
        if (!(keys[i].flags & BanList::Keys::HAS_END)) warn_no_end();
        if (!(keys[i].flags & BanList::Keys::RANGE) || keys[i].range != hash) continue;
        if (key_text(bans[i], "start_of_range").value_or(ANY_ADDRESS) == start_text &&
            key_text(bans[i], "end_of_range").value_or(ANY_ADDRESS) == end_text)
            matching.push_back(i);
    }
    if (matching.empty()) {
        ban_list_answer(server, ban_ticket(call, reply_text("IP range %s-%s not found in banned IP ranges",
                                                            start_text.c_str(), end_text.c_str())));
        return;
    }
    std::vector<BanChange> changes;
    changes.push_back(BanChange::erase(std::move(matching)));
    ban_list_commit(server, std::move(changes),
                    ban_ticket(call, reply_text("IP range %s-%s unbanned", start_text.c_str(), end_text.c_str())));
}

void cmd_undoban(Server& server, CommandCall& call) {
    if (call.argc != 1) {
        send_reply(server, call.player, call.from_console, "Too many arguments given to command");
        return;
    }
    if (!open_bans(server, call)) return;
    const auto& bans = bans_of(server);
    if (bans.empty()) {
        // Nothing was reverted, so nothing is reported as unbanned.
        ban_list_answer(server, ban_ticket(call, "There is no ban to revert"));
        return;
    }
    // The newest ban is the last entry; the reply is taken before it goes.
    const ordered_json& newest = bans.back();
    std::vector<BanChange> changes;
    changes.push_back(BanChange::erase({bans.size() - 1}));
    std::optional<std::string> ip = key_text(newest, "IP");
    if (ip && (ip->empty() || (*ip)[0] != '0')) {
        ban_list_commit(server, std::move(changes), ban_ticket(call, reply_text("IP %s unbanned", ip->c_str())));
        return;
    }
    std::string start = range_start_text(newest);
    std::string end = range_end_text(newest);
    ban_list_commit(server, std::move(changes),
                    ban_ticket(call, reply_text("IP range %s-%s unbanned", start.c_str(), end.c_str())));
}
