#include "commands/parser.h"

#include <string>

#include "core/command.h"
#include "core/server.h"
#include "log/messages.h"

namespace {

constexpr size_t COMMAND_WORD_MAX = 1000;

constexpr const char* MISSING_QUOTE = "Failed to parse the command: missing a \" symbol";
constexpr const char* AFTER_QUOTE = "Failed to parse the command: found more symbols after the \" symbol";
constexpr const char* STRAY_QUOTE = "Failed to parse the command: found a stray \" symbol";

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// Splits `rest` into call.argv from entry 1 on. Null on success, else the
// text to answer with. Backslashes escape the next character and stay in the
// token; empty tokens are dropped; the 32nd entry ends the split.
const char* split_arguments(std::string_view rest, CommandCall& call) {
    const size_t end = rest.size();
    size_t pos = 0;
    for (;;) {
        while (pos < end && is_blank(rest[pos])) ++pos;
        if (pos == end) return nullptr;
        size_t start, stop;
        if (rest[pos] == '"') {
            start = ++pos;
            for (;;) {
                if (pos == end) return MISSING_QUOTE;
                if (rest[pos] == '\\') {
                    if (pos + 1 == end) return MISSING_QUOTE;
                    pos += 2;
                } else if (rest[pos] == '"') {
                    break;
                } else {
                    ++pos;
                }
            }
            stop = pos++;
            if (pos < end && !is_blank(rest[pos])) return AFTER_QUOTE;
        } else {
            start = pos;
            while (pos < end && !is_blank(rest[pos])) {
                if (rest[pos] == '\\') {
                    pos = pos + 1 == end ? end : pos + 2;
                } else if (rest[pos] == '"') {
                    return STRAY_QUOTE;
                } else {
                    ++pos;
                }
            }
            stop = pos;
        }
        if (stop > start) call.argv[size_t(call.argc++)] = std::string(rest.substr(start, stop - start));
        if (pos >= end || call.argc == MAX_COMMAND_ARGS) return nullptr;
    }
}

bool permitted(const Command& command, const Player* player, bool from_console) {
    if (from_console || command.permissions == 0) return true;
    return player && ((player->permissions & 0xff) & command.permissions) != 0;
}

// Where the first word of the line starts (after any white space) and ends.
struct WordSpan {
    size_t start = 0, end = 0;
};
WordSpan first_word(std::string_view line) {
    WordSpan word;
    while (word.start < line.size() && is_white_space(line[word.start])) ++word.start;
    word.end = word.start;
    while (word.end < line.size() && !is_white_space(line[word.end])) ++word.end;
    return word;
}

}  // namespace

std::string command_word(std::string_view line) {
    const WordSpan span = first_word(line);
    std::string word(line.substr(span.start, std::min(span.end - span.start, COMMAND_WORD_MAX)));
    // The "/" stays as typed; only the rest of the word is folded.
    for (size_t i = 1; i < word.size(); ++i) word[i] = lower(word[i]);
    return word;
}

bool run_command_line(Server& server, Player* player, std::string_view line, bool from_console) {
    // Handlers answer a player through its record; without one only the console may call.
    if (!player && !from_console) return false;
    CommandCall call;
    std::string& word = call.argv[0];
    word = command_word(line);

    auto found = server.commands.find(word);
    if (found == server.commands.end()) {
        // Chat stays silent about it, as it always has; the operator is told.
        if (from_console && !word.empty()) send_reply(server, player, true, "Unknown command: %s", word.c_str());
        return false;
    }
    const Command& command = found->second;

    call.player = player;
    call.from_console = from_console;
    call.mask = command.permissions;
    call.argc = 1;
    // The arguments follow the word where it ends in the line, not at its
    // length from the line's start, so leading blanks do not shift them.
    const std::string_view rest = line.substr(first_word(line).end);
    if (command.split_arguments) {
        if (const char* error = split_arguments(rest, call)) {
            send_reply(server, player, from_console, "%s", error);
            return true;
        }
    } else if (rest.size() > 1) {
        // The one separator after the word is dropped; further blanks stay.
        call.argv[1] = std::string(rest.substr(1));
        call.argc = 2;
    }

    if (!permitted(command, player, from_console)) {
        send_reply(server, player, from_console, "You do not have permissions to use this command");
        return true;
    }
    command.handler(server, call);
    return true;
}
