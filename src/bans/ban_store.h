// Bans.json: the ban list on disk. There is no copy in memory; every check
// reads the file, and every change writes the whole document back.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

struct Server;

// An address as written in the file: four octets, first octet first, and the
// prefix length after "/" (0 when there is none).
struct BanAddress {
    std::array<uint8_t, 4> octets{};
    uint8_t prefix = 0;
};

// Reads "%hhu.%hhu.%hhu.%hhu/%hhu" and, failing that, "%hhu.%hhu.%hhu.%hhu"
// with the C scanner's rules (leading blanks and a sign allowed, values taken
// modulo 256, anything after the address ignored). nullopt when neither fits.
std::optional<BanAddress> parse_ban_address(const std::string& text);

// Reads an address as the ban commands take it, starting at text[pos]: four
// numbers by the string-to-integer rule (leading blanks and a sign allowed, at
// least one digit, at most 255 taken as unsigned) with exactly one "." between
// them, then optionally "/" and a prefix length 0 to 32. On success pos is
// just after the address; on failure it is unchanged.
std::optional<BanAddress> read_address_text(const std::string& text, size_t& pos);

// The canonical text: "%hhu.%hhu.%hhu.%hhu", with "/%hhu" unless the prefix
// length is 0, so leading zeros, blanks and a "/0" are dropped.
std::string ban_address_text(const BanAddress& address);

// The address as one number, first octet most significant.
uint32_t address_value(const std::array<uint8_t, 4>& octets);

enum class BanFileStatus {
    Loaded,   // read and parsed (possibly just created as {"Bans": []})
    Corrupt,  // exists but is not a ban list; must not be overwritten
    Fatal,    // can be neither read nor created
};

struct BanFile {
    BanFileStatus status = BanFileStatus::Loaded;
    nlohmann::ordered_json document;
    std::string error;  // system or parser text when not Loaded
};

// Reads and parses the file, creating it as {"Bans": []} when it is missing.
BanFile ban_file_open(const std::string& path);

// Replaces the file atomically: a temporary file beside it, flushed to disk,
// then renamed over it. On failure the old file is untouched and error holds
// the system text. Texts that are not UTF-8 (names and reasons are bytes from
// players) are written with U+FFFD in place of the bad bytes.
bool ban_file_save(const std::string& path, const nlohmann::ordered_json& document, std::string* error = nullptr);

enum class BanOutcome { Admitted, Banned, Fatal };

struct BanVerdict {
    BanOutcome outcome = BanOutcome::Admitted;
    std::string name;    // of the matching entry, when banned
    std::string reason;  // of the matching entry, when banned
};

// The check made on every connection attempt against server.bans_path.
// Entries that match but have run out are removed and the file rewritten.
// Fatal means the file could be neither read nor created; the message has
// been printed and the caller ends the process.
BanVerdict ban_check(Server& server, const std::array<uint8_t, 4>& ip);
