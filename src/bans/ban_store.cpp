#include "bans/ban_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/server.h"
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
            log_print(LOG_WARNING "Failed to find Name in config, falling back to \"%s\"%s", fallback, LOG_END);
        else
            log_print(LOG_WARNING "Failed to find Reason in config, falling back to \"%s\"%s", fallback, LOG_END);
        return fallback;
    }
    return it->is_string() ? it->get<std::string>() : it->dump();
}

bool entry_bans(const nlohmann::ordered_json& entry, uint32_t peer) {
    auto ip = entry_address(entry, "IP");
    auto start = entry_address(entry, "start_of_range");
    auto end = entry_address(entry, "end_of_range");
    if (!ip || !start || !end) return false;
    uint32_t ip_value = address_value(ip->octets);
    if (ip->prefix >= 1 && ip->prefix <= 31) {
        uint32_t mask = ~uint32_t(0) << (32 - ip->prefix);
        return (peer & mask) == (ip_value & mask);
    }
    return (address_value(start->octets) <= peer && peer <= address_value(end->octets)) || peer == ip_value;
}

std::string directory_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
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

bool ban_file_save(const std::string& path, const nlohmann::ordered_json& document, std::string* error) {
    std::string text = document.dump(4, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    std::string temp = path + ".tmp.XXXXXX";
    int fd = mkstemp(temp.data());
    if (fd < 0) {
        set_error(error, errno);
        return false;
    }
    // Keep the permissions of the file being replaced; a new one gets the usual 0644.
    struct stat st {};
    mode_t mode = stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    bool ok = fchmod(fd, mode) == 0 && write_all(fd, text) && fsync(fd) == 0;
    int err = errno;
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
    // Make the rename itself durable.
    int dir = open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
}

BanFile ban_file_open(const std::string& path) {
    BanFile file;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        int err = errno;
        if (err != ENOENT) {
            // It is there but cannot be read: recreating it would lose its bans.
            file.status = BanFileStatus::Fatal;
            file.error = std::strerror(err);
            return file;
        }
        file.document = nlohmann::ordered_json::object();
        file.document["Bans"] = nlohmann::ordered_json::array();
        if (!ban_file_save(path, file.document, &file.error)) file.status = BanFileStatus::Fatal;
        return file;
    }
    std::string text;
    char buffer[8192];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    bool read_failed = std::ferror(f) != 0;
    int err = errno;
    std::fclose(f);
    if (read_failed) {
        file.status = BanFileStatus::Fatal;
        file.error = std::strerror(err);
        return file;
    }
    file.document = nlohmann::ordered_json::parse(text, nullptr, false);
    if (file.document.is_discarded()) {
        file.status = BanFileStatus::Corrupt;
        file.error = "not valid JSON";
    } else if (!file.document.is_object() || !file.document.contains("Bans") || !file.document["Bans"].is_array()) {
        file.status = BanFileStatus::Corrupt;
        file.error = "no \"Bans\" array";
    }
    return file;
}

BanVerdict ban_check(Server& server, const std::array<uint8_t, 4>& ip) {
    BanVerdict verdict;
    BanFile file = ban_file_open(server.bans_path);
    if (file.status == BanFileStatus::Fatal) {
        log_error(stderr, "Unable to open/create Bans.json with error: %s\n", file.error.c_str());
        verdict.outcome = BanOutcome::Fatal;
        return verdict;
    }
    if (file.status == BanFileStatus::Corrupt) {
        // The bans in it must survive until the operator repairs it, so the
        // file is left alone and the player is let in.
        log_error(stderr, LOG_ERROR "Ban list %s is unreadable (%s); left untouched, bans not applied%s",
                  server.bans_path.c_str(), file.error.c_str(), LOG_END);
        return verdict;
    }

    const uint32_t peer = address_value(ip);
    const double now_minutes = double(server.now_ns()) / 60'000'000'000.0;
    auto& bans = file.document["Bans"];
    bool removed = false;
    for (size_t i = 0; i < bans.size();) {
        const auto& entry = bans[i];
        if (!entry.is_object() || !entry_bans(entry, peer)) {
            ++i;
            continue;
        }
        std::string name = entry_text(entry, "Name", "Deuce");
        std::string reason = entry_text(entry, "Reason", "None");
        double time = 0.0;
        auto t = entry.find("Time");
        if (t == entry.end()) {
            log_print(LOG_WARNING "Failed to find Time in config, falling back to %lf%s", 0.0, LOG_END);
        } else if (t->is_number()) {
            time = t->get<double>();
        }
        if (time != 0.0 && time < now_minutes) {
            // Run out: drop it and look at the entry that moves into its place.
            bans.erase(i);
            removed = true;
            continue;
        }
        verdict.outcome = BanOutcome::Banned;
        verdict.name = std::move(name);
        verdict.reason = std::move(reason);
        break;
    }
    if (removed) {
        std::string error;
        if (!ban_file_save(server.bans_path, file.document, &error))
            log_error(stderr, LOG_ERROR "Unable to write %s: %s%s", server.bans_path.c_str(), error.c_str(), LOG_END);
    }
    return verdict;
}
