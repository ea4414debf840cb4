#include "core/config.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>

#include "core/file_bytes.h"
#include "core/json_bytes.h"
#include "log/log.h"

using Json = nlohmann::ordered_json;

namespace {

// A settings file is a few kilobytes; anything near this is not one.
constexpr size_t MAX_CONFIG_FILE = 16 * 1024 * 1024;

using K = ConfigKind;

// Every setting: the one place its key, range and default are written.
constexpr ConfigKey KEYS[] = {
    {.name = "port",
     .kind = K::Integer,
     .missing = "port number",
     .min = 1,
     .max = 65535,
     .fallback = {.number = 32887},
     .store = [](Config& c, const ConfigValue& v) { c.port = uint16_t(v.number); }},
    {.name = "master",
     .kind = K::Integer,
     .missing = "master variable",
     .min = 0,
     .max = 1,
     .fallback = {.number = 1},
     .store = [](Config& c, const ConfigValue& v) { c.master = uint8_t(v.number); }},
    // Which numbers are game modes is for the world reset to say.
    {.name = "gamemode",
     .kind = K::Integer,
     .missing = "gamemode",
     .min = 0,
     .max = 255,
     .fallback = {.number = 0},
     .store = [](Config& c, const ConfigValue& v) { c.gamemode = uint8_t(v.number); }},
    {.name = "map", .kind = K::List, .missing = "map name", .list = &Config::map_list, .entry = "Map name"},
    {.name = "welcome_messages",
     .kind = K::List,
     .missing = "welcome messages",
     .list = &Config::welcome_messages,
     .entry = "Welcome message",
     .entry_limit = MAX_CONFIG_MESSAGE},
    {.name = "periodic_messages",
     .kind = K::List,
     .missing = "periodic messages",
     .list = &Config::periodic_messages,
     .entry = "Periodic message",
     .entry_limit = MAX_CONFIG_MESSAGE},
    {.name = "manager_password",
     .kind = K::Text,
     .missing = "manager password",
     .secret = true,
     .fallback = {.text = ""},
     .store = [](Config& c, const ConfigValue& v) { c.manager_password = v.text; }},
    {.name = "admin_password",
     .kind = K::Text,
     .missing = "admin password",
     .secret = true,
     .fallback = {.text = ""},
     .store = [](Config& c, const ConfigValue& v) { c.admin_password = v.text; }},
    {.name = "moderator_password",
     .kind = K::Text,
     .missing = "moderator password",
     .secret = true,
     .fallback = {.text = ""},
     .store = [](Config& c, const ConfigValue& v) { c.moderator_password = v.text; }},
    {.name = "guard_password",
     .kind = K::Text,
     .missing = "guard password",
     .secret = true,
     .fallback = {.text = ""},
     .store = [](Config& c, const ConfigValue& v) { c.guard_password = v.text; }},
    {.name = "trusted_password",
     .kind = K::Text,
     .missing = "trusted password",
     .secret = true,
     .fallback = {.text = ""},
     .store = [](Config& c, const ConfigValue& v) { c.trusted_password = v.text; }},
    {.name = "server_name",
     .kind = K::Text,
     .missing = "server name",
     .fallback = {.text = "Tessark Server"},
     .store = [](Config& c, const ConfigValue& v) { c.server_name = v.text; }},
    {.name = "team1_name",
     .kind = K::Text,
     .missing = "team1 name",
     .fallback = {.text = "Blue"},
     .store = [](Config& c, const ConfigValue& v) { c.team1_name = v.text; }},
    {.name = "team2_name",
     .kind = K::Text,
     .missing = "team2 name",
     .fallback = {.text = "Red"},
     .store = [](Config& c, const ConfigValue& v) { c.team2_name = v.text; }},
    {.name = "team1_color",
     .kind = K::Bytes,
     .missing = "team1 color",
     .min = 0,
     .max = 255,
     .min_count = 3,
     .max_count = 3,
     .fallback = {.bytes = {255, 0, 0}},
     .store =
         [](Config& c, const ConfigValue& v) {
             c.team1_color = {v.bytes[0], v.bytes[1], v.bytes[2]};
         }},
    {.name = "team2_color",
     .kind = K::Bytes,
     .missing = "team2 color",
     .min = 0,
     .max = 255,
     .min_count = 3,
     .max_count = 3,
     .fallback = {.bytes = {0, 0, 255}},
     .store =
         [](Config& c, const ConfigValue& v) {
             c.team2_color = {v.bytes[0], v.bytes[1], v.bytes[2]};
         }},
    // Silent when missing: the defaults are the usual cycle. A shorter array
    // leaves the later delays 0.
    {.name = "periodic_delays",
     .kind = K::Bytes,
     .min = 0,
     .max = 255,
     .min_count = 0,
     .max_count = 5,
     .fallback = {.bytes = {1, 5, 10, 30, 60}},
     .store = [](Config& c, const ConfigValue& v) { c.periodic_delays = v.bytes; }},
    // Optional and silent when missing: registration then goes to this host.
    {.name = "master_address",
     .kind = K::Address,
     .fallback = {.number = 32886, .text = "127.0.0.1"},
     .store =
         [](Config& c, const ConfigValue& v) {
             c.master_host_name = v.text;
             c.master_port = uint16_t(v.number);
         }},
    // The loop statistics are off unless asked for, so a missing key is silent too.
    {.name = "loop_stats_interval",
     .kind = K::Integer,
     .min = 0,
     .max = MAX_LOOP_STATS_INTERVAL,
     .unit = "seconds",
     .cut_to_width = false,
     .fallback = {.number = 0},
     .store = [](Config& c, const ConfigValue& v) { c.loop_stats_interval = uint32_t(v.number); }},
    // On unless turned off, so a missing key is silent as well.
    {.name = "compress_datagrams",
     .kind = K::Integer,
     .min = 0,
     .max = 1,
     .cut_to_width = false,
     .fallback = {.number = 1},
     .store = [](Config& c, const ConfigValue& v) { c.compress_datagrams = v.number == 1; }},
    // As the output suits unless forced, so a missing key is silent too.
    {.name = "log_color",
     .kind = K::Text,
     .fallback = {.text = "auto"},
     .store =
         [](Config& c, const ConfigValue& v) {
             if (v.text == "auto")
                 c.log_color = LogColour::Auto;
             else if (v.text == "always")
                 c.log_color = LogColour::Always;
             else if (v.text == "never")
                 c.log_color = LogColour::Never;
             else
                 log_warning("Config value of %s must be \"auto\", \"always\" or \"never\", ignoring it", "log_color");
         }},
    // Optional and silent when missing: no scripts run (load_scripts).
    {.name = "scripts", .kind = K::Object},
    // Reports to a game-server operator's SDK sidecar (fleet/sdk_reporter.h);
    // off unless asked for, so a missing key is silent.
    {.name = "fleet_sdk",
     .kind = K::Integer,
     .min = 0,
     .max = 1,
     .cut_to_width = false,
     .fallback = {.number = 0},
     .store = [](Config& c, const ConfigValue& v) { c.fleet_sdk = v.number == 1; }},
    // The grief journal's length in changes (24 bytes each); 0 keeps none.
    // Missing: a million, silently.
    {.name = "journal_max_changes",
     .kind = K::Integer,
     .min = 0,
     .max = MAX_JOURNAL_CHANGES,
     .unit = "changes",
     .cut_to_width = false,
     .fallback = {.number = DEFAULT_JOURNAL_CHANGES},
     .store = [](Config& c, const ConfigValue& v) { c.journal_max_changes = uint32_t(v.number); }},
    // Match recordings (docs/recordings.md): off unless asked for, so the
    // three are silent when missing.
    {.name = "record_matches",
     .kind = K::Integer,
     .min = 0,
     .max = 1,
     .cut_to_width = false,
     .fallback = {.number = 0},
     .store = [](Config& c, const ConfigValue& v) { c.record_matches = v.number == 1; }},
    {.name = "recording_folder",
     .kind = K::Text,
     .fallback = {.text = "recordings"},
     .store = [](Config& c, const ConfigValue& v) { c.recording_folder = v.text; }},
    {.name = "recording_max_megabytes",
     .kind = K::Integer,
     .min = 1,
     .max = MAX_RECORDING_MEGABYTES,
     .unit = "megabytes",
     .cut_to_width = false,
     .fallback = {.number = 1024},
     .store = [](Config& c, const ConfigValue& v) { c.recording_max_megabytes = uint32_t(v.number); }},
    // The HTTP endpoint is off unless given, so a missing key is silent too.
    {.name = "http",
     .kind = K::Text,
     .fallback = {.text = ""},
     .store = [](Config& c, const ConfigValue& v) { c.http = v.text; }},
};

// The value under `key`, or null when there is no such key (or no object).
const Json* find_key(const Json& document, const char* key) {
    // A null document, as a failed read gives, stops here, so each lookup in it behaves as if its
    // key were missing.
    if (!document.is_object()) return nullptr;
    auto it = document.find(key);
    // The pointer leads into the document itself and holds only while that document lives
    // unchanged.
    return it == document.end() ? nullptr : &*it;
}

void warn_wrong_type(const char* key) { log_warning("Config value of %s has the wrong type, ignoring it", key); }

// "from 0 to 86400 seconds", or "0 or 1" for a choice of two.
std::string range_text(const ConfigKey& key) {
    if (key.max == key.min + 1) return std::to_string(key.min) + " or " + std::to_string(key.max);
    std::string text = "from " + std::to_string(key.min) + " to " + std::to_string(key.max);
    if (key.unit) text += std::string(" ") + key.unit;
    return text;
}

// The default as the missing-key warning prints it.
std::string fallback_text(const ConfigKey& key) {
    switch (key.kind) {
        case K::Integer:
            return std::to_string(key.fallback.number);
        case K::Text:
        case K::Address:
            return "\"" + std::string(key.fallback.text) + "\"";
        case K::Bytes: {
            std::string text = "((uint8_t[]){";
            for (size_t i = 0; i < key.max_count; ++i) text += (i ? ", " : "") + std::to_string(key.fallback.bytes[i]);
            return text + "})";
        }
        case K::List:
        case K::Object:
            break;
    }
    return "";
}

void warn_missing(const ConfigKey& key) {
    if (!key.missing) return;
    log_warning("Failed to find %s in config, falling back to %s", key.missing, fallback_text(key).c_str());
}

// An integer read as a 32-bit value: out-of-range numbers saturate.
std::optional<int32_t> as_int32(const Json& v) {
    // Unsigned values go first because is_number_integer() is true for them too: read as int64_t,
    // a number above 2^63 - 1 would turn negative and saturate at the wrong end. Here 3000000000
    // gives 2147483647.
    if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        return u > uint64_t(std::numeric_limits<int32_t>::max()) ? std::numeric_limits<int32_t>::max() : int32_t(u);
    }
    if (v.is_number_integer()) {
        int64_t i = v.get<int64_t>();
        if (i > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
        if (i < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
        return int32_t(i);
    }
    // Floating-point values are refused even when whole, such as 5.0, and so are booleans, texts
    // and null.
    return std::nullopt;
}

// Texts are zero-terminated wherever they are used, so an embedded zero ends one.
std::string as_text(const Json& v) {
    // The value must already be known to be a string, since get_ref throws for other types; both
    // callers check is_string() first.
    const std::string& s = v.get_ref<const std::string&>();
    return s.substr(0, s.find('\0'));
}

// An integer setting; nullopt when missing or not an integer.
std::optional<int32_t> lookup_int(const Json& document, const char* key) {
    const Json* v = find_key(document, key);
    if (!v) return std::nullopt;
    std::optional<int32_t> i = as_int32(*v);
    // Both failures return nullopt, so for a key whose absence is reported, a wrong type produces
    // two log lines: this one and the caller's "Failed to find".
    if (!i) warn_wrong_type(key);
    return i;
}

std::optional<std::string> lookup_text(const Json& document, const char* key) {
    const Json* v = find_key(document, key);
    if (!v) return std::nullopt;
    if (!v->is_string()) {
        warn_wrong_type(key);
        return std::nullopt;
    }
    return as_text(*v);
}

const Json* lookup_array(const Json& document, const char* key) {
    const Json* v = find_key(document, key);
    if (!v) return nullptr;
    if (!v->is_array()) {
        warn_wrong_type(key);
        return nullptr;
    }
    return v;
}

// An array of integers cut to bytes, its first `count` elements; elements past
// the end of a shorter array read as 0. nullopt when missing, not an array or
// holding a non-integer.
std::optional<std::array<uint8_t, 5>> lookup_bytes(const Json& document, const char* key, size_t count) {
    const Json* v = find_key(document, key);
    if (!v) return std::nullopt;
    std::array<uint8_t, 5> out{};
    bool ok = v->is_array();
    for (size_t i = 0; ok && i < count && i < out.size() && i < v->size(); ++i) {
        std::optional<int32_t> e = as_int32((*v)[i]);
        if (e)
            out[i] = uint8_t(*e);
        else
            ok = false;
    }
    if (!ok) {
        warn_wrong_type(key);
        return std::nullopt;
    }
    return out;
}

// An IPv4 address or host name, then optionally ":" and a port from 1 to
// 65535 (default_port without one).
bool parse_master_address(const std::string& text, uint32_t default_port, std::string& host, uint16_t& port) {
    const size_t colon = text.find(':');
    std::string name = text.substr(0, colon);
    if (name.empty() || name.size() > 253) return false;
    for (char ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '.' && ch != '-') return false;
    uint32_t number = default_port;
    if (colon != std::string::npos) {
        const std::string digits = text.substr(colon + 1);
        if (digits.empty() || digits.size() > 5) return false;
        number = 0;
        for (char ch : digits) {
            if (ch < '0' || ch > '9') return false;
            number = number * 10 + uint32_t(ch - '0');
        }
        if (number == 0 || number > 65535) return false;
    }
    host = std::move(name);
    port = uint16_t(number);
    return true;
}

void load_integer(const Json& document, const ConfigKey& key, Config& c) {
    std::optional<int32_t> v = lookup_int(document, key.name);
    if (v && !key.cut_to_width && (*v < key.min || *v > key.max)) {
        log_warning("Config value of %s must be %s, ignoring it", key.name, range_text(key).c_str());
        return;
    }
    if (v)
        key.store(c, ConfigValue{.number = *v});
    else
        warn_missing(key);
}

void load_text(const Json& document, const ConfigKey& key, Config& c) {
    if (std::optional<std::string> t = lookup_text(document, key.name))
        key.store(c, ConfigValue{.text = *t});
    else
        warn_missing(key);
}

void load_bytes(const Json& document, const ConfigKey& key, Config& c) {
    if (std::optional<std::array<uint8_t, 5>> b = lookup_bytes(document, key.name, key.max_count))
        key.store(c, ConfigValue{.bytes = *b});
    else
        warn_missing(key);
}

void load_address(const Json& document, const ConfigKey& key, Config& c) {
    std::optional<std::string> text = lookup_text(document, key.name);
    if (!text) return;
    std::string host;
    uint16_t port = 0;
    if (parse_master_address(*text, uint32_t(key.fallback.number), host, port))
        key.store(c, ConfigValue{.number = port, .text = host});
    else
        log_warning("Master server address \"%s\" in config is not valid, falling back to \"%s\"", text->c_str(),
                    std::string(key.fallback.text).c_str());
}

// Copies the strings of one list in array order, leaving out entries longer
// than the key's limit.
std::vector<std::string> build_list(const Json& array, const ConfigKey& key) {
    size_t count = array.size();
    if (count > MAX_CONFIG_LIST) {
        log_warning("More than %zu entries in %s in config, using the first %zu", MAX_CONFIG_LIST, key.name,
                    MAX_CONFIG_LIST);
        count = MAX_CONFIG_LIST;
    }
    std::vector<std::string> out;
    for (size_t i = 0; i < count; ++i) {
        const Json& e = array[i];
        if (!e.is_string()) {
            log_warning("%s in config with index %d is not a string. IGNORING", key.entry, int(i));
            continue;
        }
        std::string text = as_text(e);
        if (key.entry_limit != 0 && text.size() > key.entry_limit) {
            log_warning(
                "%s in config with index %d exceeds %zu characters. "
                "Please use shorter message. IGNORING",
                key.entry, int(i), key.entry_limit);
            continue;
        }
        out.push_back(std::move(text));
    }
    return out;
}

// --- The check at start ---------------------------------------------------

// What a value of the key must be, as the refusal says it.
std::string expected_text(const ConfigKey& key) {
    switch (key.kind) {
        case K::Integer:
            return key.max == key.min + 1 ? range_text(key) : "an integer " + range_text(key);
        case K::Text:
        case K::Address:
            return "a string";
        case K::Bytes: {
            std::string count = key.min_count == key.max_count ? std::to_string(key.max_count)
                                : key.min_count == 0
                                    ? "at most " + std::to_string(key.max_count)
                                    : "from " + std::to_string(key.min_count) + " to " + std::to_string(key.max_count);
            return "an array of " + count + " integers " + range_text(key);
        }
        case K::List:
            return "an array of strings";
        case K::Object:
            return "an object";
    }
    return "";
}

bool integer_within(const Json& v, int32_t min, int32_t max) {
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        return max >= 0 && u <= uint64_t(max) && int64_t(u) >= min;
    }
    if (v.is_number_integer()) return v.get<int64_t>() >= min && v.get<int64_t>() <= max;
    return false;
}

bool value_fits(const Json& v, const ConfigKey& key) {
    switch (key.kind) {
        case K::Integer:
            return integer_within(v, key.min, key.max);
        case K::Text:
        case K::Address:
            return v.is_string();
        case K::Bytes:
            if (!v.is_array() || v.size() < key.min_count || v.size() > key.max_count) return false;
            return std::all_of(v.begin(), v.end(), [&](const Json& e) { return integer_within(e, key.min, key.max); });
        case K::List:
            return v.is_array();
        case K::Object:
            return v.is_object();
    }
    return false;
}

// The value as the refusal shows it: as written, shortened; for a password
// only what kind of value it is.
std::string shown_value(const Json& v, bool secret) {
    if (secret) {
        const std::string type = v.type_name();
        if (v.is_null()) return type;
        return (type[0] == 'a' || type[0] == 'o' ? "an " : "a ") + type;
    }
    constexpr size_t LONGEST = 40;
    std::string text = v.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (text.size() > LONGEST) text = text.substr(0, LONGEST - 3) + "...";
    return text;
}

// Edits between two keys (insertions, deletions, substitutions and swaps of
// neighbours), letter case aside.
size_t edit_distance(std::string_view a, std::string_view b) {
    const auto lower = [](char ch) { return char(std::tolower(static_cast<unsigned char>(ch))); };
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1]))
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// The known key an unknown one most likely meant: the nearest, when it is
// within a third of the known key's length (one edit at least).
const ConfigKey* nearest_key(std::string_view unknown) {
    constexpr size_t LONGEST_COMPARED = 64;
    if (unknown.size() > LONGEST_COMPARED) return nullptr;
    const ConfigKey* best = nullptr;
    size_t best_distance = 0;
    for (const ConfigKey& key : KEYS) {
        const std::string_view name = key.name;
        const size_t distance = edit_distance(unknown, name);
        if (distance > std::max<size_t>(1, name.size() / 3)) continue;
        if (!best || distance < best_distance) {
            best = &key;
            best_distance = distance;
        }
    }
    return best;
}

}  // namespace

Config::Config() {
    for (const ConfigKey& key : KEYS)
        if (key.store) key.store(*this, key.fallback);
}

std::span<const ConfigKey> config_keys() { return KEYS; }

const ConfigKey* find_config_key(std::string_view name) {
    for (const ConfigKey& key : KEYS)
        if (name == key.name) return &key;
    return nullptr;
}

Json parse_config_text(const std::string& text, std::string* error) {
    Json document = parse_json_bytes<Json>(text, error);
    // A discarded value marks a failed parse. It is swapped for a null document, so callers have
    // only one kind of failure to handle.
    if (document.is_discarded()) return Json();
    return document;
}

Json read_config_file(const std::string& path, bool* failed) {
    if (failed) *failed = false;
    FileError file_error;
    std::optional<std::string> text = read_file_bytes(path, MAX_CONFIG_FILE, &file_error);
    std::string error = file_error.text;
    if (text) {
        Json document = parse_json_bytes<Json>(*text, &error);
        if (!document.is_discarded()) return document;
        if (JsonPlace place = json_syntax_error_place(*text); place.line != 0)
            error += " at line " + std::to_string(place.line) + ", column " + std::to_string(place.column);
    }
    // No document: every setting is then reported missing.
    log_failure("Unable to read config file %s: %s", path.c_str(), error.c_str());
    if (failed) *failed = true;
    return Json();
}

bool check_config(const Json& document, const std::string& path) {
    if (document.is_null()) return true;
    if (!document.is_object()) {
        log_failure("Config file %s holds %s, not an object", path.c_str(), shown_value(document, true).c_str());
        return false;
    }
    bool fits = true;
    for (auto it = document.begin(); it != document.end(); ++it) {
        const std::string& name = it.key();
        const Json& value = it.value();
        const ConfigKey* key = find_config_key(name);
        if (!key) {
            if (const ConfigKey* near = nearest_key(name))
                log_warning("Unknown config key %s, ignoring it; did you mean %s?", name.c_str(), near->name);
            else
                log_warning("Unknown config key %s, ignoring it", name.c_str());
            continue;
        }
        if (value_fits(value, *key)) continue;
        log_failure("Config value of %s is %s, must be %s", key->name, shown_value(value, key->secret).c_str(),
                    expected_text(*key).c_str());
        fits = false;
    }
    return fits;
}

namespace {

// Each enabled script with its settings as one JSON text; a script whose
// settings are not an object is left out with a warning.
void load_scripts(const Json& document, Config& c) {
    const Json* scripts = find_key(document, "scripts");
    if (!scripts) return;
    if (!scripts->is_object()) {
        warn_wrong_type("scripts");
        return;
    }
    for (auto it = scripts->begin(); it != scripts->end(); ++it) {
        if (it.value().is_object())
            c.scripts.emplace_back(it.key(), it.value().dump(-1, ' ', false, Json::error_handler_t::replace));
        else
            log_warning("Settings of script %s in config are not an object, ignoring it", it.key().c_str());
    }
}

}  // namespace

std::optional<Config> load_config(const Json& document) {
    Config c;
    // The lists are looked up in table order and built after every other setting.
    std::vector<std::pair<const ConfigKey*, const Json*>> lists;
    for (const ConfigKey& key : KEYS) {
        switch (key.kind) {
            case K::Integer:
                load_integer(document, key, c);
                break;
            case K::Text:
                load_text(document, key, c);
                break;
            case K::Bytes:
                load_bytes(document, key, c);
                break;
            case K::Address:
                load_address(document, key, c);
                break;
            case K::List: {
                const Json* array = lookup_array(document, key.name);
                if (!array) {
                    log_failure("Failed to find %s in config", key.missing);
                    return std::nullopt;
                }
                lists.emplace_back(&key, array);
                break;
            }
            case K::Object:
                break;  // read after the loop
        }
    }
    for (const auto& [key, array] : lists) c.*(key->list) = build_list(*array, *key);
    load_scripts(document, c);
    return c;
}
