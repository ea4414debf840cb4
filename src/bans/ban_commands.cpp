#include "bans/ban_commands.h"

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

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
    log_print("\e[0;33mWARNING: Cant recognize ban command%s", LOG_END);
    return BAN_WORDS[0];
}

double current_minutes(Server& server) { return double(server.now_ns()) / 60'000'000'000.0; }

// Opens Bans.json for a command. A missing file is created empty; one that
// cannot be read or parsed is left exactly as it is, so the bans it holds
// survive until the operator repairs it, and the command stops.
bool open_bans(Server& server, CommandCall& call, BanFile& file) {
    file = ban_file_open(server.bans_path);
    if (file.status == BanFileStatus::Loaded) return true;
    log_error(stderr, "\e[0;31mERROR: Ban list %s is unreadable (%s); left untouched%s", server.bans_path.c_str(),
              file.error.c_str(), LOG_END);
    send_reply(server, call.player, call.from_console, "Ban list could not be read (%s); nothing was changed",
               file.error.c_str());
    return false;
}

bool save_bans(Server& server, CommandCall& call, const BanFile& file) {
    std::string error;
    if (ban_file_save(server.bans_path, file.document, &error)) return true;
    log_error(stderr, "\e[0;31mERROR: Unable to write %s: %s%s", server.bans_path.c_str(), error.c_str(), LOG_END);
    send_reply(server, call.player, call.from_console, "Ban list could not be written (%s); nothing was changed",
               error.c_str());
    return false;
}

// The text of an entry's key, or nullopt when the entry has no such key.
std::optional<std::string> key_text(const ordered_json& entry, const char* key) {
    if (!entry.is_object()) return std::nullopt;
    auto it = entry.find(key);
    if (it == entry.end()) return std::nullopt;
    return it->is_string() ? it->get<std::string>()
                           : it->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string range_start_text(const ordered_json& entry) {
    if (auto text = key_text(entry, "start_of_range")) return *text;
    log_print("\e[0;33mWARNING: Failed to find start of range in config, falling back to \"%s\"%s", ANY_ADDRESS,
              LOG_END);
    return ANY_ADDRESS;
}

std::string range_end_text(const ordered_json& entry) {
    if (auto text = key_text(entry, "end_of_range")) return *text;
    log_print("\e[0;33mWARNING: Failed to find end of range in config, falling back to \"%s\"%s", ANY_ADDRESS, LOG_END);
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

void disconnect_banned(Server& server, const Removed& removed) {
    for (uint8_t id : removed.ids) {
        Player* p = server.players.get(id);
        if (p && p->peer) server.transport->disconnect(p->peer, REASON_BANNED);
    }
}

// Appends the entry and writes the file; only a ban that was saved removes
// anyone, so a failed command leaves both the file and the players as they were.
bool store_ban(Server& server, CommandCall& call, ordered_json entry, const Removed& removed) {
    BanFile file;
    if (!open_bans(server, call, file)) return false;
    file.document["Bans"].push_back(std::move(entry));
    if (!save_bans(server, call, file)) return false;
    disconnect_banned(server, removed);
    return true;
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
    if (!store_ban(server, call, std::move(entry), removed)) return;

    if (time == 0.0)
        send_reply(server, call.player, call.from_console, "IP %s has been permanently banned", text.c_str());
    else
        send_reply(server, call.player, call.from_console, "IP %s has been for %f minutes", text.c_str(), duration);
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
    if (!store_ban(server, call, std::move(entry), removed)) return;

    // Worded as the address bans word theirs, with the duration stored.
    if (time == 0.0)
        send_reply(server, call.player, call.from_console, "IP range %s-%s has been permanently banned",
                   start_text.c_str(), end_text.c_str());
    else
        send_reply(server, call.player, call.from_console, "IP range %s-%s has been for %f minutes", start_text.c_str(),
                   end_text.c_str(), duration);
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
    BanFile file;
    if (!open_bans(server, call, file)) return;

    // One pass; the entry that moves into a removed one's place is looked at next.
    auto& bans = file.document["Bans"];
    bool removed = false;
    for (size_t i = 0; i < bans.size();) {
        if (key_text(bans[i], "IP").value_or(ANY_ADDRESS) == text) {
            bans.erase(i);
            removed = true;
        } else {
            ++i;
        }
    }
    if (!removed) {
        send_reply(server, call.player, call.from_console, "IP %s not found in banned IP list", text.c_str());
        return;
    }
    if (!save_bans(server, call, file)) return;
    send_reply(server, call.player, call.from_console, "IP %s unbanned", text.c_str());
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
    BanFile file;
    if (!open_bans(server, call, file)) return;

    auto& bans = file.document["Bans"];
    bool removed = false;
    for (size_t i = 0; i < bans.size();) {
        // Both keys are read (and warned about) for every entry.
        std::string start = range_start_text(bans[i]);
        std::string end = range_end_text(bans[i]);
        if (start == start_text && end == end_text) {
            bans.erase(i);
            removed = true;
        } else {
            ++i;
        }
    }
    if (!removed) {
        send_reply(server, call.player, call.from_console, "IP range %s-%s not found in banned IP ranges",
                   start_text.c_str(), end_text.c_str());
        return;
    }
    if (!save_bans(server, call, file)) return;
    send_reply(server, call.player, call.from_console, "IP range %s-%s unbanned", start_text.c_str(), end_text.c_str());
}

void cmd_undoban(Server& server, CommandCall& call) {
    if (call.argc != 1) {
        send_reply(server, call.player, call.from_console, "Too many arguments given to command");
        return;
    }
    BanFile file;
    if (!open_bans(server, call, file)) return;
    auto& bans = file.document["Bans"];
    if (bans.empty()) {
        // Nothing was reverted, so nothing is reported as unbanned.
        send_reply(server, call.player, call.from_console, "There is no ban to revert");
        return;
    }
    // The newest ban is the last entry; the reply is taken before it goes.
    const ordered_json& newest = bans.back();
    std::optional<std::string> ip = key_text(newest, "IP");
    if (ip && (ip->empty() || (*ip)[0] != '0')) {
        bans.erase(bans.size() - 1);
        if (!save_bans(server, call, file)) return;
        send_reply(server, call.player, call.from_console, "IP %s unbanned", ip->c_str());
        return;
    }
    std::string start = range_start_text(newest);
    std::string end = range_end_text(newest);
    bans.erase(bans.size() - 1);
    if (!save_bans(server, call, file)) return;
    send_reply(server, call.player, call.from_console, "IP range %s-%s unbanned", start.c_str(), end.c_str());
}
