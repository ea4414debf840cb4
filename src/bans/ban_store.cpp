#include "bans/ban_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "core/file_bytes.h"
#include "core/json_bytes.h"
#include "log/log.h"

namespace {

bool is_scanner_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// One "%hhu": blanks, an optional sign, at least one decimal digit. The value
// saturates like strtoul, a minus sign negates it, and the byte keeps the low
// eight bits.
bool scan_hhu(std::string_view text, size_t& pos, uint8_t& out) {
    size_t p = pos;
    while (p < text.size() && is_scanner_space(text[p])) ++p;
    bool negative = false;
    if (p < text.size() && (text[p] == '+' || text[p] == '-')) negative = text[p++] == '-';
    if (p >= text.size() || text[p] < '0' || text[p] > '9') return false;
    unsigned long value = 0;
    bool overflow = false;
    for (; p < text.size() && text[p] >= '0' && text[p] <= '9'; ++p) {
        unsigned long digit = static_cast<unsigned long>(text[p] - '0');
        if (value > (ULONG_MAX - digit) / 10) overflow = true;
        if (!overflow) value = value * 10 + digit;
    }
    if (overflow)
        value = ULONG_MAX;
    else if (negative)
        value = 0ul - value;
    out = static_cast<uint8_t>(value);
    pos = p;
    return true;
}

bool scan_literal(std::string_view text, size_t& pos, char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
}

// Number of conversions "%hhu.%hhu.%hhu.%hhu/%hhu" (with_prefix) or the form
// without the prefix achieves, as the scanner would count them.
int scan_address(std::string_view text, bool with_prefix, BanAddress& out) {
    size_t pos = 0;
    int conversions = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0 && !scan_literal(text, pos, '.')) return conversions;
        if (!scan_hhu(text, pos, out.octets[size_t(i)])) return conversions;
        ++conversions;
    }
    if (!with_prefix) return conversions;
    if (!scan_literal(text, pos, '/')) return conversions;
    if (!scan_hhu(text, pos, out.prefix)) return conversions;
    return conversions + 1;
}

// The text of an address key; a missing key reads as "0.0.0.0". A value that
// is not a string cannot be an address.
std::optional<BanAddress> entry_address(const nlohmann::ordered_json& entry, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end()) return parse_ban_address("0.0.0.0");
    if (!it->is_string()) return std::nullopt;
    return parse_ban_address(it->get<std::string>());
}

// "Name" or "Reason"; a missing one is warned about and defaulted.
std::string entry_text(const nlohmann::ordered_json& entry, const char* key, const char* fallback) {
    auto it = entry.find(key);
    if (it == entry.end()) {
        if (std::strcmp(key, "Name") == 0)
            log_warning("Failed to find Name in config, falling back to \"%s\"", fallback);
        else
            log_warning("Failed to find Reason in config, falling back to \"%s\"", fallback);
        return fallback;
    }
    return it->is_string() ? it->get<std::string>()
                           : it->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string directory_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool write_all(int fd, const std::string& text, BanWriteFunction write_function) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write_function(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += size_t(n);
    }
    return true;
}

void set_error(std::string* error, int err) {
    if (error) *error = std::strerror(err);
}

// True for well-formed UTF-8: no overlong forms, surrogates or code points
// past U+10FFFF.
bool valid_utf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        size_t length;
        uint32_t code;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            length = 2, code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3, code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4, code = c & 0x07;
        } else {
            return false;
        }
        if (i + length > s.size()) return false;
        for (size_t k = 1; k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(s[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        static constexpr uint32_t SMALLEST[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < SMALLEST[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

// Each byte as the Latin-1 character it stands for.
std::string latin1_as_utf8(const std::string& s) {
    std::string out;
    out.reserve(s.size() * 2);
    for (unsigned char c : s) {
        if (c < 0x80) {
            out += char(c);
        } else {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The file a chain of symbolic links ends at (the path itself when it is
// none); a dangling link gives the path it points to.
std::string follow_links(const std::string& path) {
    std::string at = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
        char target[PATH_MAX];
        ssize_t n = readlink(at.c_str(), target, sizeof target - 1);
        if (n <= 0) return at;
        std::string next(target, size_t(n));
        at = next[0] == '/' ? next : directory_of(at) + "/" + next;
    }
    return at;
}

FileStamp stamp_of(const struct stat& st) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t age_ns = (int64_t(now.tv_sec) - int64_t(st.st_mtim.tv_sec)) * 1'000'000'000 +
                           (int64_t(now.tv_nsec) - int64_t(st.st_mtim.tv_nsec));
    return FileStamp{st.st_dev,
                     st.st_ino,
                     int64_t(st.st_mtim.tv_sec),
                     int64_t(st.st_mtim.tv_nsec),
                     st.st_size,
                     age_ns >= FILE_STAMP_SETTLE_NS};
}

// True when the stamp is that of the file now and can be trusted.
bool known(const std::optional<FileStamp>& stamp, const FileStamp& now) {
    return stamp && stamp->settled && stamp->same_file(now);
}

bool in_ranges(const BanList::Ranges& r, uint32_t peer) {
    return (r.low[0] <= peer && peer <= r.high[0]) || (r.low[1] <= peer && peer <= r.high[1]);
}

}  // namespace

// The entry's ranges by the file's rules: a prefix of 1 to 31 bans its block;
// otherwise the exact "IP" and the range from "start_of_range" to
// "end_of_range" (missing keys read as 0.0.0.0). An entry with an address
// that cannot be read, or that is not an object, bans nothing.
BanList::Ranges ban_entry_ranges(const nlohmann::ordered_json& entry) {
    BanList::Ranges r;
    if (!entry.is_object()) return r;
    auto ip = entry_address(entry, "IP");
    auto start = entry_address(entry, "start_of_range");
    auto end = entry_address(entry, "end_of_range");
    if (!ip || !start || !end) return r;
    uint32_t ip_value = address_value(ip->octets);
    if (ip->prefix >= 1 && ip->prefix <= 31) {
        uint32_t mask = ~uint32_t(0) << (32 - ip->prefix);
        r.low[0] = ip_value & mask;
        r.high[0] = ip_value | ~mask;
        return r;
    }
    r.low[0] = address_value(start->octets);
    r.high[0] = address_value(end->octets);
    r.low[1] = r.high[1] = ip_value;
    return r;
}

namespace {

void build_covered(BanList& list) {
    std::vector<std::pair<uint32_t, uint32_t>> all;
    all.reserve(list.entries.size() * 2);
    for (const BanList::Ranges& r : list.entries)
        for (int k = 0; k < 2; ++k)
            if (r.low[k] <= r.high[k]) all.emplace_back(r.low[k], r.high[k]);
    std::sort(all.begin(), all.end());
    list.covered.clear();
    for (const auto& range : all) {
        // Merged when it overlaps or touches the last one (high + 1 cannot wrap
        // there: a last range ending at the top covers everything after it).
        if (!list.covered.empty() &&
            (list.covered.back().second == UINT32_MAX || range.first <= list.covered.back().second + 1)) {
            list.covered.back().second = std::max(list.covered.back().second, range.second);
        } else {
            list.covered.push_back(range);
        }
    }
}

bool covered(const BanList& list, uint32_t peer) {
    auto after = std::upper_bound(list.covered.begin(), list.covered.end(), std::make_pair(peer, UINT32_MAX));
    return after != list.covered.begin() && peer <= std::prev(after)->second;
}

void adopt(BanList& list, nlohmann::ordered_json document, std::optional<FileStamp> stamp) {
    list.document = std::move(document);
    ban_list_compile(list);
    list.stamp = stamp;
    list.reported_stamp.reset();
    list.reported_error.clear();
    list.unusable = false;
    list.unusable_error.clear();
    list.generation = ban_generation_next();
}

// The address key that range entries of older files carry: 0.0.0.0, which
// bans no client, with no block.
bool is_placeholder_address(const nlohmann::ordered_json& ip) {
    if (!ip.is_string()) return false;
    std::optional<BanAddress> address = parse_ban_address(ip.get<std::string>());
    return address && address_value(address->octets) == 0 && !(address->prefix >= 1 && address->prefix <= 31);
}

}  // namespace

std::optional<BanAddress> parse_ban_address(const std::string& text) {
    BanAddress with_prefix;
    if (scan_address(text, true, with_prefix) == 5) return with_prefix;
    BanAddress plain;
    if (scan_address(text, false, plain) == 4) return plain;
    return std::nullopt;
}

namespace {

// One number of an address by the string-to-integer rule, accepted when it
// is at most max taken as unsigned (so a negative value fails).
bool read_number(const std::string& text, size_t& pos, unsigned long max, uint8_t& out) {
    if (pos >= text.size()) return false;
    const char* start = text.c_str() + pos;
    char* end = nullptr;
    long value = std::strtol(start, &end, 10);
    if (end == start || static_cast<unsigned long>(value) > max) return false;
    out = static_cast<uint8_t>(value);
    pos += size_t(end - start);
    return true;
}

}  // namespace

std::optional<BanAddress> read_address_text(const std::string& text, size_t& pos) {
    BanAddress address;
    size_t p = pos;
    for (size_t i = 0; i < 4; ++i) {
        if (i > 0 && !scan_literal(text, p, '.')) return std::nullopt;
        if (!read_number(text, p, 255, address.octets[i])) return std::nullopt;
    }
    if (scan_literal(text, p, '/') && !read_number(text, p, 32, address.prefix)) return std::nullopt;
    pos = p;
    return address;
}

std::string ban_address_text(const BanAddress& a) {
    char text[32];
    if (a.prefix != 0)
        std::snprintf(text, sizeof text, "%hhu.%hhu.%hhu.%hhu/%hhu", a.octets[0], a.octets[1], a.octets[2], a.octets[3],
                      a.prefix);
    else
        std::snprintf(text, sizeof text, "%hhu.%hhu.%hhu.%hhu", a.octets[0], a.octets[1], a.octets[2], a.octets[3]);
    return text;
}

uint32_t address_value(const std::array<uint8_t, 4>& o) {
    return (uint32_t(o[0]) << 24) | (uint32_t(o[1]) << 16) | (uint32_t(o[2]) << 8) | uint32_t(o[3]);
}

// The document is at most MAX_JSON_DEPTH deep (it was read through the
// depth check, or built by the commands), so the walk is bounded.
void ban_texts_widen(nlohmann::ordered_json& value) {
    if (value.is_string()) {
        std::string& text = value.get_ref<std::string&>();
        if (!valid_utf8(text)) text = latin1_as_utf8(text);
    } else if (value.is_structured()) {
        for (auto& element : value) ban_texts_widen(element);
    }
}

std::string ban_widened_text(const nlohmann::ordered_json& document) {
    // Keys are not widened; a key that is not UTF-8 is written with U+FFFD.
    return document.dump(4, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string ban_file_text(const nlohmann::ordered_json& document) {
    nlohmann::ordered_json copy = document;
    ban_texts_widen(copy);
    return ban_widened_text(copy);
}

bool ban_file_write(const std::string& link_path, const std::string& text, std::string* error, FileStamp* stamp,
                    BanWriteFunction write_function) {
    const std::string path = follow_links(link_path);
    std::string temp = path + ".tmp.XXXXXX";
    int fd = mkstemp(temp.data());
    if (fd < 0) {
        set_error(error, errno);
        return false;
    }
    // Keep the permissions of the file being replaced. A new one keeps those
    // mkstemp gave it: 0600, less what the umask takes away, as the list's
    // addresses are the players' own.
    struct stat st {};
    const bool replacing = stat(path.c_str(), &st) == 0;
    bool ok = (!replacing || fchmod(fd, st.st_mode & 07777) == 0) &&
              write_all(fd, text, write_function ? write_function : ::write) && fsync(fd) == 0;
    int err = errno;
    // The version's stamp, taken from the file itself before it is in place:
    // nobody else can have touched it, and a rename keeps it.
    struct stat written {};
    if (ok && fstat(fd, &written) != 0) {
        ok = false;
        err = errno;
    }
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(temp.c_str());
        set_error(error, err);
        return false;
    }
    // Make the rename itself durable: until then a crash may bring back the old version.
    int dir = open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    if (stamp) {
        *stamp = stamp_of(written);
        stamp->settled = true;  // its content is known, however recent its time
    }
    return true;
}

bool ban_file_save(const std::string& path, const nlohmann::ordered_json& document, std::string* error) {
    return ban_file_write(path, ban_file_text(document), error);
}

size_t ban_temp_files_remove(const std::string& link_path) {
    const std::string path = follow_links(link_path);
    const size_t slash = path.find_last_of('/');
    const std::string folder = directory_of(path);
    const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp.";
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
    if (!dir) return 0;
    size_t removed = 0;
    while (const dirent* item = readdir(dir.get())) {
        // Only names that mkstemp makes from ours: the prefix and six letters or digits.
        const std::string_view name = item->d_name;
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
        if (!std::all_of(name.begin() + std::ptrdiff_t(prefix.size()), name.end(),
                         [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }))
            continue;
        const std::string full = folder + "/" + std::string(name);
        struct stat st {};
        if (lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (unlink(full.c_str()) == 0) ++removed;
    }
    return removed;
}

BanFile ban_file_parse(const std::string& text) {
    BanFile file;
    file.document = parse_json_bytes<nlohmann::ordered_json>(text, &file.error);
    if (file.document.is_discarded()) {
        file.status = BanFileStatus::Corrupt;
    } else if (!file.document.is_object() || !file.document.contains("Bans") || !file.document["Bans"].is_array()) {
        file.status = BanFileStatus::Corrupt;
        file.error = "no \"Bans\" array";
    } else {
        file.error.clear();
    }
    return file;
}

uint64_t ban_generation_next() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

void ban_list_compile(BanList& list) {
    list.entries.clear();
    list.keys.clear();
    auto bans = list.document.find("Bans");
    if (bans != list.document.end() && bans->is_array()) {
        // Room to grow: a vector that moves its entries elsewhere to grow
        // would hold up the command that makes it.
        const size_t room = 2 * bans->size() + 64;
        bans->get_ref<nlohmann::ordered_json::array_t&>().reserve(room);
        list.entries.reserve(room);
        list.keys.reserve(room);
        for (const auto& entry : *bans) {
            list.entries.push_back(ban_entry_ranges(entry));
            list.keys.push_back(ban_entry_keys(entry));
        }
    }
    build_covered(list);
    list.covered.reserve(2 * list.covered.size() + 64);
}

std::optional<std::string> ban_key_text(const nlohmann::ordered_json& entry, const char* key) {
    if (!entry.is_object()) return std::nullopt;
    auto it = entry.find(key);
    if (it == entry.end()) return std::nullopt;
    return it->is_string() ? it->get<std::string>()
                           : it->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

uint64_t ban_text_hash(std::string_view text) {
    uint64_t h = 0xcbf29ce484222325ull;  // 64-bit FNV-1a
    for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ull;
    return h;
}

uint64_t ban_range_hash(std::string_view start, std::string_view end) {
    return ban_text_hash(start) * 31 + ban_text_hash(end);
}

BanList::Keys ban_entry_keys(const nlohmann::ordered_json& entry) {
    BanList::Keys keys;
    if (!entry.is_object()) return keys;
    const std::optional<std::string> ip = ban_key_text(entry, "IP");
    const std::optional<std::string> start = ban_key_text(entry, "start_of_range");
    const std::optional<std::string> end = ban_key_text(entry, "end_of_range");
    if (ip) keys.ip = ban_text_hash(*ip);
    keys.range = ban_range_hash(start.value_or("0.0.0.0"), end.value_or("0.0.0.0"));
    keys.flags = uint8_t((start ? BanList::Keys::HAS_START : 0) | (end ? BanList::Keys::HAS_END : 0) |
                         (ban_entry_is_address(entry) ? BanList::Keys::ADDRESS : 0) |
                         (ban_entry_is_range(entry) ? BanList::Keys::RANGE : 0));
    return keys;
}

void ban_list_cover(BanList& list, const BanList::Ranges& r) {
    auto& cov = list.covered;
    for (int k = 0; k < 2; ++k) {
        if (r.low[k] > r.high[k]) continue;
        uint32_t low = r.low[k], high = r.high[k];
        // The first range that reaches low or touches it from below, and the
        // first that starts past high + 1: those between merge with the new one.
        auto first = std::lower_bound(cov.begin(), cov.end(), low, [](const auto& c, uint32_t value) {
            return c.second != UINT32_MAX && c.second + 1 < value;
        });
        auto last = first;
        while (last != cov.end() && (high == UINT32_MAX || last->first <= high + 1)) {
            low = std::min(low, last->first);
            high = std::max(high, last->second);
            ++last;
        }
        if (first == last) {
            cov.insert(first, {low, high});
        } else {
            *first = {low, high};
            cov.erase(first + 1, last);
        }
    }
}

bool ban_list_load(BanList& list, const std::string& path, std::string* error) {
    // Stamped before reading: a change made meanwhile is read at the next check.
    struct stat st {};
    std::optional<FileStamp> stamp;
    if (stat(path.c_str(), &st) == 0) stamp = stamp_of(st);
    FileError file_error;
    std::optional<std::string> text = read_file_bytes(path, MAX_BAN_FILE, &file_error);
    if (!text) {
        if (!file_error.missing) {
            if (error) *error = file_error.text;
            return false;
        }
        adopt(list, BanList().document, std::nullopt);
        return true;
    }
    BanFile file = ban_file_parse(*text);
    if (file.status != BanFileStatus::Loaded) {
        if (error) *error = file.error;
        return false;
    }
    adopt(list, std::move(file.document), stamp);
    return true;
}

void ban_list_report_unusable(BanList& list, const std::string& path, std::optional<FileStamp> stamp,
                              const std::string& report, const std::string& error) {
    list.unusable = true;
    list.unusable_error = error;
    const bool same_version =
        list.reported_stamp.has_value() == stamp.has_value() && (!stamp || list.reported_stamp->same_file(*stamp));
    if (list.reported_error == report && same_version) return;
    list.reported_stamp = stamp;
    list.reported_error = report;
    log_failure("Ban list %s is unreadable (%s); left untouched, the last good list stays in force", path.c_str(),
                report.c_str());
}

void ban_list_mark_written(BanList& list, const FileStamp& stamp) {
    list.stamp = stamp;
    list.reported_stamp.reset();
    list.reported_error.clear();
    list.unusable = false;
    list.unusable_error.clear();
}

BanRefresh ban_list_refresh(BanList& list, const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        const int err = errno;
        if (err == ENOENT) return BanRefresh::Missing;
        ban_list_report_unusable(list, path, std::nullopt, std::strerror(err), std::strerror(err));
        return BanRefresh::Unusable;
    }
    const FileStamp now = stamp_of(st);
    if (known(list.stamp, now)) {
        list.unusable = false;  // back to the list's own version
        return BanRefresh::Current;
    }
    if (known(list.reported_stamp, now)) {
        list.unusable = true;  // the broken version already reported
        return BanRefresh::Unusable;
    }
    FileError file_error;
    std::optional<std::string> text = read_file_bytes(path, MAX_BAN_FILE, &file_error);
    if (!text) {
        ban_list_report_unusable(list, path, now, file_error.text, file_error.text);
        return BanRefresh::Unusable;
    }
    BanFile file = ban_file_parse(*text);
    if (file.status != BanFileStatus::Loaded) {
        ban_list_report_unusable(list, path, now, file.error, file.error);
        return BanRefresh::Unusable;
    }
    adopt(list, std::move(file.document), now);
    return BanRefresh::Read;
}

BanVerdict ban_list_match(const BanList& list, uint64_t now_ns, const std::array<uint8_t, 4>& ip,
                          std::vector<size_t>& expired) {
    BanVerdict verdict;
    const uint32_t peer = address_value(ip);
    if (!covered(list, peer)) return verdict;

    const double now_minutes = double(now_ns) / 60'000'000'000.0;
    const auto& bans = list.document.at("Bans");
    for (size_t i = 0; i < list.entries.size(); ++i) {
        if (!in_ranges(list.entries[i], peer)) continue;
        const auto& entry = bans[i];
        std::string name = entry_text(entry, "Name", "Deuce");
        std::string reason = entry_text(entry, "Reason", "None");
        double time = 0.0;
        auto t = entry.find("Time");
        if (t == entry.end()) {
            log_warning("Failed to find Time in config, falling back to %lf", 0.0);
        } else if (t->is_number()) {
            time = t->get<double>();
        }
        if (time != 0.0 && time < now_minutes) {
            // Run out: to be removed; the entries after it are looked at too.
            expired.push_back(i);
            continue;
        }
        verdict.outcome = BanOutcome::Banned;
        verdict.name = std::move(name);
        verdict.reason = std::move(reason);
        break;
    }
    return verdict;
}

bool ban_entry_is_range(const nlohmann::ordered_json& entry) {
    if (!entry.is_object() || (!entry.contains("start_of_range") && !entry.contains("end_of_range"))) return false;
    auto ip = entry.find("IP");
    return ip == entry.end() || is_placeholder_address(*ip);
}

bool ban_entry_is_address(const nlohmann::ordered_json& entry) {
    return entry.is_object() && entry.contains("IP") && !ban_entry_is_range(entry);
}
