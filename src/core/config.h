// The server settings from config.json. One table of keys (config_keys())
// says for each setting how it is written, the range it must lie in and the
// default a missing one falls back to; load_config reads by it, logging each
// missing key with that default, and check_config refuses what lies outside it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/types.h"
#include "log/log_line.h"

struct Config {
    // Every setting at its default from the key table.
    Config();

    uint16_t port{};
    uint8_t master{};
    uint8_t gamemode{};
    std::vector<std::string> map_list;
    std::vector<std::string> welcome_messages;
    std::vector<std::string> periodic_messages;
    std::string manager_password, admin_password, moderator_password, guard_password, trusted_password;
    std::string server_name;
    std::string team1_name;
    std::string team2_name;
    Color team1_color{};
    Color team2_color{};
    std::array<uint8_t, 5> periodic_delays{};  // minutes
    // The list server, from the optional "master_address" ("name[:port]").
    std::string master_host_name;
    uint16_t master_port{};
    // Seconds between two lines of loop statistics in the log; 0 for none.
    uint32_t loop_stats_interval{};
    // Whether outgoing datagrams go through the range coder (those that can
    // shrink); 0 in "compress_datagrams" trades bandwidth for processor time.
    bool compress_datagrams{};
    // Changes the grief journal keeps of one map, the oldest going first.
    uint32_t journal_max_changes{};
    // Colour in the log, from the optional "log_color": "auto" (on a
    // terminal only), "always" or "never".
    LogColour log_color = LogColour::Auto;
    // The scripts enabled by the optional "scripts" object, in its order:
    // each name with its settings object as JSON text (script/host.h).
    std::vector<std::pair<std::string, std::string>> scripts;
    // Whether the server reports to the SDK sidecar of a game-server
    // operator on 127.0.0.1 ("fleet_sdk"): ready, health, players, shutdown.
    bool fleet_sdk{};
    // Match recordings: whether each match is written to a file, in which
    // folder, and the most space (in megabytes) the recorder's files take there.
    bool record_matches{};
    std::string recording_folder;
    uint32_t recording_max_megabytes{};
    // Where the HTTP endpoint listens, from the optional "http"
    // ("a.b.c.d:port", or a port on loopback); empty for none.
    std::string http;

    bool operator==(const Config&) const = default;
};

// How a setting is written in config.json.
enum class ConfigKind : uint8_t {
    Integer,  // a whole number
    Text,     // a string
    Bytes,    // an array of integers, each stored as a byte
    Address,  // a string "name[:port]"
    List,     // an array of strings; required
    Object,   // an object, read by a loader of its own
};

// A setting's value as read, or its default: what each kind uses of it.
struct ConfigValue {
    int32_t number = 0;              // an integer; the port of an address
    std::string_view text{};         // a text; the host of an address
    std::array<uint8_t, 5> bytes{};  // the elements of an array, from the first
};

// One key of config.json.
struct ConfigKey {
    const char* name;
    ConfigKind kind;
    // The setting as the missing-key warning names it ("port number"), or a
    // list as its error does; null when a missing key is silent.
    const char* missing = nullptr;
    // An integer, or each element of an array, lies from min to max (in unit).
    int32_t min = 0, max = 0;
    const char* unit = nullptr;
    // The elements of an array: from min_count to max_count.
    size_t min_count = 0, max_count = 0;
    // How load_config takes an integer outside the range: cut to the width it
    // is stored in, as it always has, or (false) ignored with a warning.
    bool cut_to_width = true;
    // A password: its value never goes to the log.
    bool secret = false;
    // What a missing key falls back to (not for a list).
    ConfigValue fallback{};
    // Puts a value into its field (not for a list).
    void (*store)(Config&, const ConfigValue&) = nullptr;
    // A list: its field, what its warnings call an entry, and the longest
    // entry kept (0: any length).
    std::vector<std::string> Config::*list = nullptr;
    const char* entry = nullptr;
    size_t entry_limit = 0;
};

// Every key, in the order load_config looks them up.
std::span<const ConfigKey> config_keys();
// The key of that name; null when there is none.
const ConfigKey* find_config_key(std::string_view name);

// Longest interval between two loop statistics lines, in seconds (a day).
constexpr int32_t MAX_LOOP_STATS_INTERVAL = 86400;
// The grief journal: 24 bytes a change, so the largest takes about 400 MB.
constexpr int32_t DEFAULT_JOURNAL_CHANGES = 1'000'000;
constexpr int32_t MAX_JOURNAL_CHANGES = 16'000'000;
// The largest cap on the space of the match recordings: a terabyte.
constexpr int32_t MAX_RECORDING_MEGABYTES = 1 << 20;

// Longest welcome or periodic message kept, in characters.
constexpr size_t MAX_CONFIG_MESSAGE = 128;
// The list counts are 8-bit.
constexpr size_t MAX_CONFIG_LIST = 255;

// Reads and parses the settings file. A file that cannot be read (a missing
// one too), is too large, is not valid JSON (the line and column of the
// fault are given) or nests deeper than MAX_JSON_DEPTH gives a null document,
// in which every lookup fails, after an ERROR line saying why; failed (when
// given) tells it from a file that holds null.
nlohmann::ordered_json read_config_file(const std::string& path, bool* failed = nullptr);
// The same for the file's bytes; error (when given) says why it is null.
nlohmann::ordered_json parse_config_text(const std::string& text, std::string* error = nullptr);

// Checks the document against the key table before it is read, naming every
// problem: a key the table does not know is a warning that names the nearest
// known one; a value of the wrong type or outside its range, or a document
// that is not an object, is an error naming the key, the value and the
// range. False when there was an error: the start must stop. A null document
// (no file, or one that did not parse) is left to load_config.
bool check_config(const nlohmann::ordered_json& document, const std::string& path);

// Looks up every setting in order, logging a warning for each one that is
// missing or of the wrong type; an integer outside its range is cut or
// ignored as its key says (at start check_config has refused it already).
// Returns nothing, after logging the error, when one of the three required
// lists is missing.
std::optional<Config> load_config(const nlohmann::ordered_json& document);
