#include "core/config.h"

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

// The value under `key`, or null when there is no such key (or no object).
const Json* find_key(const Json& document, const char* key) {
    if (!document.is_object()) return nullptr;
    auto it = document.find(key);
    return it == document.end() ? nullptr : &*it;
}

void warn_wrong_type(const char* key) {
    log_print(LOG_WARNING "Config value of %s has the wrong type, ignoring it%s", key, LOG_END);
}

// An integer read as a 32-bit value: out-of-range numbers saturate.
std::optional<int32_t> as_int32(const Json& v) {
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
    return std::nullopt;
}

// Texts are zero-terminated wherever they are used, so an embedded zero ends one.
std::string as_text(const Json& v) {
    const std::string& s = v.get_ref<const std::string&>();
    return s.substr(0, s.find('\0'));
}

// An integer setting; nullopt when missing or not an integer.
std::optional<int32_t> lookup_int(const Json& document, const char* key) {
    const Json* v = find_key(document, key);
    if (!v) return std::nullopt;
    std::optional<int32_t> i = as_int32(*v);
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

// An array of integers cut to bytes; elements past the end of a shorter
// array read as 0. nullopt when missing, not an array or holding a non-integer.
template <size_t N>
std::optional<std::array<uint8_t, N>> lookup_bytes(const Json& document, const char* key) {
    const Json* v = find_key(document, key);
    if (!v) return std::nullopt;
    std::array<uint8_t, N> out{};
    bool ok = v->is_array();
    for (size_t i = 0; ok && i < N && i < v->size(); ++i) {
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

void lookup_password(const Json& document, const char* key, const char* what, std::string& into) {
    if (auto t = lookup_text(document, key)) {
        into = *t;
        return;
    }
    into.clear();
    log_print(LOG_WARNING "Failed to find %s password in config, falling back to \"%s\"%s", what, into.c_str(),
              LOG_END);
}

// An IPv4 address or host name, then optionally ":" and a port from 1 to 65535.
bool parse_master_address(const std::string& text, std::string& host, uint16_t& port) {
    const size_t colon = text.find(':');
    std::string name = text.substr(0, colon);
    if (name.empty() || name.size() > 253) return false;
    for (char ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '.' && ch != '-') return false;
    uint32_t number = DEFAULT_MASTER_PORT;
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

void lookup_master_address(const Json& document, Config& c) {
    // Optional and silent when missing: registration then goes to this host.
    std::optional<std::string> text = lookup_text(document, "master_address");
    if (!text) return;
    if (!parse_master_address(*text, c.master_host_name, c.master_port))
        log_print(LOG_WARNING "Master server address \"%s\" in config is not valid, falling back to \"%s\"%s",
                  text->c_str(), DEFAULT_MASTER_HOST, LOG_END);
}

enum class ListKind { Maps, Welcome, Periodic };

// Copies the strings of one list in array order. Map names are kept whole;
// messages longer than 128 characters are left out.
std::vector<std::string> build_list(const Json& array, ListKind kind, const char* key) {
    const char* what = kind == ListKind::Maps      ? "Map name"
                       : kind == ListKind::Welcome ? "Welcome message"
                                                   : "Periodic message";
    size_t count = array.size();
    if (count > MAX_CONFIG_LIST) {
        log_print(LOG_WARNING "More than %zu entries in %s in config, using the first %zu%s", MAX_CONFIG_LIST, key,
                  MAX_CONFIG_LIST, LOG_END);
        count = MAX_CONFIG_LIST;
    }
    std::vector<std::string> out;
    for (size_t i = 0; i < count; ++i) {
        const Json& e = array[i];
        if (!e.is_string()) {
            log_print(LOG_WARNING "%s in config with index %d is not a string. IGNORING%s", what, int(i), LOG_END);
            continue;
        }
        std::string text = as_text(e);
        if (kind == ListKind::Welcome && text.size() > MAX_CONFIG_MESSAGE) {
            log_print(LOG_WARNING
                      "Welcome message in config with index %d exceeds 128 characters. "
                      "Please use shorter message. IGNORING%s",
                      int(i), LOG_END);
            continue;
        }
        if (kind == ListKind::Periodic && text.size() > MAX_CONFIG_MESSAGE) {
            log_print(LOG_WARNING
                      "Periodic message in config with index %d exceeds 128 characters. "
                      "Please use shorter message. IGNORING%s",
                      int(i), LOG_END);
            continue;
        }
        out.push_back(std::move(text));
    }
    return out;
}

}  // namespace

Json parse_config_text(const std::string& text, std::string* error) {
    Json document = parse_json_bytes<Json>(text, error);
    if (document.is_discarded()) return Json();
    return document;
}

Json read_config_file(const std::string& path) {
    FileError file_error;
    std::optional<std::string> text = read_file_bytes(path, MAX_CONFIG_FILE, &file_error);
    std::string error = file_error.text;
    Json document;
    if (text) {
        document = parse_json_bytes<Json>(*text, &error);
        if (!document.is_discarded()) return document;
        document = Json();
    }
    // A missing file reads as an empty one: every setting is then reported missing.
    if (!file_error.missing)
        log_error(stderr, LOG_ERROR "Unable to read config file %s: %s%s", path.c_str(), error.c_str(), LOG_END);
    return document;
}

std::optional<Config> load_config(const Json& document) {
    Config c;

    if (auto v = lookup_int(document, "port"))
        c.port = uint16_t(*v);
    else
        log_print(LOG_WARNING "Failed to find port number in config, falling back to %i%s", 32887, LOG_END);
    if (auto v = lookup_int(document, "master"))
        c.master = uint8_t(*v);
    else
        log_print(LOG_WARNING "Failed to find master variable in config, falling back to %i%s", 1, LOG_END);
    if (auto v = lookup_int(document, "gamemode"))
        c.gamemode = uint8_t(*v);
    else
        log_print(LOG_WARNING "Failed to find gamemode in config, falling back to %i%s", 0, LOG_END);

    const Json* maps = lookup_array(document, "map");
    if (!maps) {
        log_error(stderr, LOG_ERROR "Failed to find map name in config%s", LOG_END);
        return std::nullopt;
    }
    const Json* welcome = lookup_array(document, "welcome_messages");
    if (!welcome) {
        log_error(stderr, LOG_ERROR "Failed to find welcome messages in config%s", LOG_END);
        return std::nullopt;
    }
    const Json* periodic = lookup_array(document, "periodic_messages");
    if (!periodic) {
        log_error(stderr, LOG_ERROR "Failed to find periodic messages in config%s", LOG_END);
        return std::nullopt;
    }

    lookup_password(document, "manager_password", "manager", c.manager_password);
    lookup_password(document, "admin_password", "admin", c.admin_password);
    lookup_password(document, "moderator_password", "moderator", c.moderator_password);
    lookup_password(document, "guard_password", "guard", c.guard_password);
    lookup_password(document, "trusted_password", "trusted", c.trusted_password);

    if (auto t = lookup_text(document, "server_name"))
        c.server_name = *t;
    else
        log_print(LOG_WARNING "Failed to find server name in config, falling back to \"%s\"%s", c.server_name.c_str(),
                  LOG_END);
    if (auto t = lookup_text(document, "team1_name"))
        c.team1_name = *t;
    else
        log_print(LOG_WARNING "Failed to find team1 name in config, falling back to \"%s\"%s", c.team1_name.c_str(),
                  LOG_END);
    if (auto t = lookup_text(document, "team2_name"))
        c.team2_name = *t;
    else
        log_print(LOG_WARNING "Failed to find team2 name in config, falling back to \"%s\"%s", c.team2_name.c_str(),
                  LOG_END);
    if (auto b = lookup_bytes<3>(document, "team1_color"))
        c.team1_color = *b;
    else
        log_print(LOG_WARNING
                  "Failed to find team1 color in config, falling back to "
                  "((uint8_t[]){255, 0, 0})%s",
                  LOG_END);
    if (auto b = lookup_bytes<3>(document, "team2_color"))
        c.team2_color = *b;
    else
        log_print(LOG_WARNING
                  "Failed to find team2 color in config, falling back to "
                  "((uint8_t[]){0, 0, 255})%s",
                  LOG_END);
    // A missing delay list is silent: the defaults are the usual cycle.
    if (auto b = lookup_bytes<5>(document, "periodic_delays")) c.periodic_delays = *b;
    lookup_master_address(document, c);
    // The loop statistics are off unless asked for, so a missing key is silent too.
    if (auto v = lookup_int(document, "loop_stats_interval")) {
        if (*v >= 0 && *v <= MAX_LOOP_STATS_INTERVAL)
            c.loop_stats_interval = uint32_t(*v);
        else
            log_print(LOG_WARNING "Config value of %s must be from 0 to %d seconds, ignoring it%s",
                      "loop_stats_interval", int(MAX_LOOP_STATS_INTERVAL), LOG_END);
    }
    // On unless turned off, so a missing key is silent as well.
    if (auto v = lookup_int(document, "compress_datagrams")) {
        if (*v == 0 || *v == 1)
            c.compress_datagrams = *v == 1;
        else
            log_print(LOG_WARNING "Config value of %s must be 0 or 1, ignoring it%s", "compress_datagrams", LOG_END);
    }
    // As the output suits unless forced, so a missing key is silent too.
    if (auto t = lookup_text(document, "log_color")) {
        if (*t == "auto")
            c.log_color = LogColour::Auto;
        else if (*t == "always")
            c.log_color = LogColour::Always;
        else if (*t == "never")
            c.log_color = LogColour::Never;
        else
            log_print(LOG_WARNING "Config value of %s must be \"auto\", \"always\" or \"never\", ignoring it%s",
                      "log_color", LOG_END);
    }

    // Optional and silent when missing: no scripts run.
    if (const Json* scripts = find_key(document, "scripts")) {
        if (!scripts->is_object()) warn_wrong_type("scripts");
        for (auto it = scripts->begin(); scripts->is_object() && it != scripts->end(); ++it) {
            if (it.value().is_object())
                c.scripts.emplace_back(it.key(), it.value().dump(-1, ' ', false, Json::error_handler_t::replace));
            else
                log_print(LOG_WARNING "Settings of script %s in config are not an object, ignoring it%s",
                          it.key().c_str(), LOG_END);
        }
    }

    c.map_list = build_list(*maps, ListKind::Maps, "map");
    c.welcome_messages = build_list(*welcome, ListKind::Welcome, "welcome_messages");
    c.periodic_messages = build_list(*periodic, ListKind::Periodic, "periodic_messages");
    return c;
}
