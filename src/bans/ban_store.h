// Bans.json: the ban list on disk, and the list in memory (BanList) that is
// the truth while the server runs. The file is read again only when someone
// else has changed it; the server's own changes are written by the ban writer
// (bans/ban_writer.h), never on the loop.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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
    Loaded,   // read and parsed
    Corrupt,  // exists but is not a ban list; must not be overwritten
};

struct BanFile {
    BanFileStatus status = BanFileStatus::Loaded;
    nlohmann::ordered_json document;
    std::string error;  // system or parser text when not Loaded
};

// Far more than any ban list holds (200 000 entries take some 20 MB).
constexpr size_t MAX_BAN_FILE = 256 * 1024 * 1024;

// Parses the bytes of the file. They are read byte for byte like the other
// settings files, so names in a one-byte encoding load; a document nested
// deeper than MAX_JSON_DEPTH is Corrupt.
BanFile ban_file_parse(const std::string& text);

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

// How the bytes of a new version reach the disk: write(2) in the server; a
// test puts a failing one in its place to play a full disk.
using BanWriteFunction = ssize_t (*)(int fd, const void* data, size_t size);

// Replaces the file atomically: a temporary file beside it (path.tmp.XXXXXX),
// flushed to disk, renamed over it, and the folder flushed so that the rename
// lasts. A symbolic link is followed, so the file it points at is replaced
// and the link stays; the file's permissions are kept. On failure the old
// file is untouched, the temporary file removed and error holds the system
// text. stamp (when given) is that of the version written.
bool ban_file_write(const std::string& path, const std::string& text, std::string* error = nullptr,
                    FileStamp* stamp = nullptr, BanWriteFunction write_function = nullptr);
// ban_file_write of ban_file_text(document).
bool ban_file_save(const std::string& path, const nlohmann::ordered_json& document, std::string* error = nullptr);
// The text written: texts that are not UTF-8 (names and reasons are bytes
// from players, or a file written in a one-byte encoding) are written as the
// characters their bytes stand for in that encoding (Latin-1), so nothing is
// lost and the file stays valid JSON.
std::string ban_file_text(const nlohmann::ordered_json& document);
// The same in two steps, for a copy that is kept widened: ban_texts_widen
// changes every text in place, ban_widened_text then only lays it out.
void ban_texts_widen(nlohmann::ordered_json& value);
std::string ban_widened_text(const nlohmann::ordered_json& document);
// Removes the temporary files (path.tmp.XXXXXX, beside the file a link points
// at) that a write cut short by a crash left behind; how many were removed.
size_t ban_temp_files_remove(const std::string& path);

// How old a file's modification time must be before its stamp is trusted;
// file times advance in ticks of up to a second on some file systems.
constexpr int64_t FILE_STAMP_SETTLE_NS = 1'000'000'000;

// A number no other list has had: the writer's copy follows the list of one
// generation (bans/ban_writer.h).
uint64_t ban_generation_next();

// The list in memory: the last good version read from the file, with every
// change the server has made since. The connection check uses it, and the
// ban commands change it.
struct BanList {
    // What each entry bans, as two address ranges (an empty one has low > high),
    // in file order.
    struct Ranges {
        uint32_t low[2] = {1, 1}, high[2] = {0, 0};
    };
    // What the unban commands compare, for each entry: hashes of its texts and
    // its kind, so that looking at every entry touches none of the documents'.
    struct Keys {
        enum : uint8_t { HAS_START = 1, HAS_END = 2, ADDRESS = 4, RANGE = 8 };
        uint64_t ip = 0;     // ban_text_hash of its "IP" text, when it has one
        uint64_t range = 0;  // ban_range_hash of its two range texts
        uint8_t flags = 0;
    };
    nlohmann::ordered_json document = nlohmann::ordered_json::object({{"Bans", nlohmann::ordered_json::array()}});
    std::vector<Ranges> entries;
    std::vector<Keys> keys;  // one for each entry
    // Every banned address in few sorted, disjoint ranges: most attempts are
    // cleared by one binary search. Removing an entry leaves its ranges here
    // (the entries themselves decide), so this may cover more than the list
    // until it is next compiled.
    std::vector<std::pair<uint32_t, uint32_t>> covered;
    std::optional<FileStamp> stamp;  // of the file the list came from, or that it was last written to
    // The broken version of the file last reported, so each change is reported once.
    std::optional<FileStamp> reported_stamp;
    std::string reported_error;
    // The file as it is now cannot be used (it is broken, or cannot be read
    // or created): the commands leave the list alone until it is mended.
    bool unusable = false;
    std::string unusable_error;  // the system or parser text
    // Changes with each document read or replaced, not with the changes made to it.
    uint64_t generation = ban_generation_next();
};

// Builds the entries, their keys and the covered ranges from list.document,
// leaving room for as many entries again.
void ban_list_compile(BanList& list);
// What the entry bans, by the rules of the connection check.
BanList::Ranges ban_entry_ranges(const nlohmann::ordered_json& entry);
BanList::Keys ban_entry_keys(const nlohmann::ordered_json& entry);
// The text of an entry's key as the commands compare it (a value that is not
// a string as its JSON text), or nullopt when the entry has no such key.
std::optional<std::string> ban_key_text(const nlohmann::ordered_json& entry, const char* key);
uint64_t ban_text_hash(std::string_view text);
// Of the start and end texts of a range ("0.0.0.0" for a missing one).
uint64_t ban_range_hash(std::string_view start, std::string_view end);
// Adds what a new entry bans to the covered ranges.
void ban_list_cover(BanList& list, const BanList::Ranges& ranges);

// At start: reads the ban list. A missing file is fine (the first connection
// creates it); one that cannot be read or parsed is not, and its error is
// returned, the file left untouched.
bool ban_list_load(BanList& list, const std::string& path, std::string* error);

enum class BanRefresh {
    Current,   // the file is the list's own version (or the broken one already reported)
    Read,      // someone else changed the file: its version is the list now
    Missing,   // there is no file: the list is to become empty, written as a file of its own
    Unusable,  // the file cannot be used: the last good list stays in force
};

// Brings the list up to date with the file, when someone else has changed it.
// The file is looked at (its identity, time and size) and read only when its
// version is not known; a version that cannot be read or parsed leaves the
// list as it is, with one ERROR line for each such version.
BanRefresh ban_list_refresh(BanList& list, const std::string& path);
// Records that the file cannot be used: one ERROR line for each version and
// reason (report is the reason the line gives, error the one for commands).
void ban_list_report_unusable(BanList& list, const std::string& path, std::optional<FileStamp> stamp,
                              const std::string& report, const std::string& error);
// The list has just been written as the version with this stamp: its own,
// which is not read back.
void ban_list_mark_written(BanList& list, const FileStamp& stamp);

enum class BanOutcome { Admitted, Banned };

struct BanVerdict {
    BanOutcome outcome = BanOutcome::Admitted;
    std::string name;    // of the matching entry, when banned
    std::string reason;  // of the matching entry, when banned
};

// The check made on every connection attempt, on the list alone. Matching
// entries are examined in file order until one that has not run out decides;
// the positions of those that have run out on the way are added to expired
// (the caller removes them).
BanVerdict ban_list_match(const BanList& list, uint64_t now_ns, const std::array<uint8_t, 4>& ip,
                          std::vector<size_t>& expired);

// The two kinds of entry, as the unban commands tell them apart. A range
// entry has "start_of_range" or "end_of_range" and no address of its own:
// no "IP", or the "IP" 0.0.0.0 that range entries of older files carry. An
// address entry has an "IP" and is not a range entry. An entry of neither
// kind (an empty object, a number) is removed only by /undoban.
bool ban_entry_is_address(const nlohmann::ordered_json& entry);
bool ban_entry_is_range(const nlohmann::ordered_json& entry);
