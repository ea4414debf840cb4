// The server settings from config.json: looked up key by key, each missing
// one logged and replaced by its default.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/types.h"
#include "log/log_line.h"

// Where registration goes when config.json names no list server.
constexpr const char* DEFAULT_MASTER_HOST = "127.0.0.1";
constexpr uint16_t DEFAULT_MASTER_PORT = 32886;

struct Config {
    uint16_t port = 32887;
    uint8_t master = 1;
    uint8_t gamemode = 0;
    std::vector<std::string> map_list;
    std::vector<std::string> welcome_messages;
    std::vector<std::string> periodic_messages;
    std::string manager_password, admin_password, moderator_password, guard_password, trusted_password;
    std::string server_name = "Tessark Server";
    std::string team1_name = "Blue";
    std::string team2_name = "Red";
    Color team1_color{255, 0, 0};
    Color team2_color{0, 0, 255};
    std::array<uint8_t, 5> periodic_delays{1, 5, 10, 30, 60};  // minutes
    // The list server, from the optional "master_address" ("name[:port]").
    std::string master_host_name = DEFAULT_MASTER_HOST;
    uint16_t master_port = DEFAULT_MASTER_PORT;
    // Seconds between two lines of loop statistics in the log; 0 for none.
    uint32_t loop_stats_interval = 0;
    // Whether outgoing datagrams go through the range coder (those that can
    // shrink); 0 in "compress_datagrams" trades bandwidth for processor time.
    bool compress_datagrams = true;
    // Colour in the log, from the optional "log_color": "auto" (on a
    // terminal only), "always" or "never".
    LogColour log_color = LogColour::Auto;
    // The scripts enabled by the optional "scripts" object, in its order:
    // each name with its settings object as JSON text (script/host.h).
    std::vector<std::pair<std::string, std::string>> scripts;
};

// Longest interval between two loop statistics lines, in seconds (a day).
constexpr int32_t MAX_LOOP_STATS_INTERVAL = 86400;

// Longest welcome or periodic message kept, in characters.
constexpr size_t MAX_CONFIG_MESSAGE = 128;
// The list counts are 8-bit.
constexpr size_t MAX_CONFIG_LIST = 255;

// Reads and parses the settings file. A file that cannot be read, is too
// large, is not valid JSON or nests deeper than MAX_JSON_DEPTH gives a null
// document, in which every lookup fails; for all but a missing file an ERROR
// line says why first.
nlohmann::ordered_json read_config_file(const std::string& path);
// The same for the file's bytes; error (when given) says why it is null.
nlohmann::ordered_json parse_config_text(const std::string& text, std::string* error = nullptr);

// Looks up every setting in order, logging a warning for each one that is
// missing or of the wrong type. Returns nothing, after logging the error,
// when one of the three required lists is missing.
std::optional<Config> load_config(const nlohmann::ordered_json& document);
