// Bans.json: the ban list on disk. The connection check keeps the last list
// it parsed (BanList) and reads the file again only when it has changed; the
// ban commands read the file, change it and write the whole document back.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

// Far more than any ban list holds (200 000 entries take some 20 MB).
constexpr size_t MAX_BAN_FILE = 256 * 1024 * 1024;

// Reads and parses the file, creating it as {"Bans": []} when it is missing.
// It is read byte for byte like the other settings files, so names in a
// one-byte encoding load; one nested deeper than MAX_JSON_DEPTH is Corrupt.
BanFile ban_file_open(const std::string& path);
// The same check on bytes already read: Loaded or Corrupt.
BanFile ban_file_parse(const std::string& text);

// Replaces the file atomically: a temporary file beside it, flushed to disk,
// then renamed over it. A symbolic link is followed, so the file it points
// at is replaced and the link stays; the file's permissions are kept. On
// failure the old file is untouched and error holds the system text.
bool ban_file_save(const std::string& path, const nlohmann::ordered_json& document, std::string* error = nullptr);
// The text written: texts that are not UTF-8 (names and reasons are bytes
// from players, or a file written in a one-byte encoding) are written as the
// characters their bytes stand for in that encoding (Latin-1), so nothing is
// lost and the file stays valid JSON.
std::string ban_file_text(const nlohmann::ordered_json& document);

// Which version of a file a list was read from.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    int64_t mtime_s = 0, mtime_ns = 0;
    off_t size = 0;
    // False while the modification time is too recent to tell this version
    // from a rewrite of the same size in the same clock tick: such a stamp
    // never spares a reading.
    bool settled = false;
    bool same_file(const FileStamp& o) const {
        return device == o.device && inode == o.inode && mtime_s == o.mtime_s && mtime_ns == o.mtime_ns &&
               size == o.size;
    }
};

// How old a file's modification time must be before its stamp is trusted;
// file times advance in ticks of up to a second on some file systems.
constexpr int64_t FILE_STAMP_SETTLE_NS = 1'000'000'000;

// The parsed list the connection check uses, kept until the file changes.
struct BanList {
    // What each entry bans, as two address ranges (an empty one has low > high),
    // in file order.
    struct Ranges {
        uint32_t low[2] = {1, 1}, high[2] = {0, 0};
    };
    nlohmann::ordered_json document = nlohmann::ordered_json::object({{"Bans", nlohmann::ordered_json::array()}});
    std::vector<Ranges> entries;
    // Every banned address in few sorted, disjoint ranges: most attempts are
    // cleared by one binary search.
    std::vector<std::pair<uint32_t, uint32_t>> covered;
    std::optional<FileStamp> stamp;  // of the file the list came from
    // The broken version of the file last reported, so each change is reported once.
    std::optional<FileStamp> reported_stamp;
    std::string reported_error;
};

// Builds the entries and the covered ranges from list.document.
void ban_list_compile(BanList& list);

// At start: reads the ban list. A missing file is fine (the first connection
// creates it); one that cannot be read or parsed is not, and its error is
// returned, the file left untouched.
bool ban_list_load(BanList& list, const std::string& path, std::string* error);

enum class BanOutcome { Admitted, Banned };

struct BanVerdict {
    BanOutcome outcome = BanOutcome::Admitted;
    std::string name;    // of the matching entry, when banned
    std::string reason;  // of the matching entry, when banned
};

// The check made on every connection attempt against the file at path. The
// file is looked at (its identity, time and size) and read again only when
// it has changed; a version that cannot be read or parsed leaves the last
// good list in force, with one ERROR line for each such version. Entries that
// match but have run out are removed and the file rewritten. A missing file
// is created as {"Bans": []}.
BanVerdict ban_check(BanList& list, const std::string& path, uint64_t now_ns, const std::array<uint8_t, 4>& ip);
