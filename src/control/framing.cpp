/*
 * Turns replies and outcomes into the one-line records of the control conversation, and reads such
 * a line back into its parts. Both directions share the same marks and words, so a change to one
 * of them changes writer and parser together.
 */
#include "control/framing.h"

#include <cstdio>

namespace {

constexpr std::string_view REPLY_MARK = "> ";
constexpr std::string_view STATUS_MARK = "= ";
constexpr std::string_view OK_WORD = "ok";
constexpr std::string_view UNKNOWN_WORD = "unknown";
constexpr std::string_view ERROR_WORD = "error";

}  // namespace

std::string control_reply_record(std::string_view text) {
    std::string record(REPLY_MARK);
    // The 3 covers the two-byte mark and the line break; each escaped byte needs three more, so
    // the string may still grow.
    record.reserve(text.size() + 3);
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up would compare below 0x20 and be escaped,
        // breaking UTF-8 text.
        const unsigned char byte = static_cast<unsigned char>(c);
        // As the log shows them: a line break would end the record early.
        if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
            // Four characters and the terminating zero: byte 0x1B becomes \x1b.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            record += escaped;
        } else {
            record += c;
        }
    }
    record += '\n';
    return record;
}

std::string control_status_record(ControlStatus status, std::string_view reason) {
    std::string record(STATUS_MARK);
    switch (status) {
        case ControlStatus::Ran:
            record += OK_WORD;
            break;
        case ControlStatus::Unknown:
            record += UNKNOWN_WORD;
            break;
        case ControlStatus::Refused:
            record += ERROR_WORD;
            record += ' ';
            // Copied unescaped, so the reason must hold no line break.
            record += reason;
            break;
    }
    record += '\n';
    return record;
}

std::optional<ControlRecord> parse_control_record(std::string_view line) {
    ControlRecord record;
    if (line.substr(0, REPLY_MARK.size()) == REPLY_MARK) {
        record.text = line.substr(REPLY_MARK.size());
        return record;
    }
    if (line.substr(0, STATUS_MARK.size()) != STATUS_MARK) return std::nullopt;
    const std::string_view word = line.substr(STATUS_MARK.size());
    record.is_status = true;
    if (word == OK_WORD) {
        record.status = ControlStatus::Ran;
    } else if (word == UNKNOWN_WORD) {
        record.status = ControlStatus::Unknown;
    } else if (word.substr(0, ERROR_WORD.size() + 1) == std::string(ERROR_WORD) + ' ') {
        record.status = ControlStatus::Refused;
        // Skips six bytes, the word and its space; a bare "error" matches no branch and gives
        // nullopt.
        record.text = word.substr(ERROR_WORD.size() + 1);
    } else {
        return std::nullopt;
    }
    return record;
}
