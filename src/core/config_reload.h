// What a running server takes from a new version of its settings file, and
// when: one rule for every key of config.json.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/config.h"

// When a changed setting takes effect.
enum class ReloadTime : uint8_t {
    Now,      // from the reload on: messages, passwords, the log's settings
    NextMap,  // at the next world reset: what the clients are told of the match at their join
    Restart,  // only at the next start: what the start made (the game host, the list server link)
};

struct ReloadRule {
    const char* key;  // as in config.json
    ReloadTime when;
    bool (*differs)(const Config& running, const Config& file);
    void (*take)(Config& running, const Config& file);
};

// Every key's rule, in the key table's order.
std::span<const ReloadRule> reload_rules();

// The keys whose values differ between the two, among those of that time.
std::vector<std::string> changed_settings(const Config& running, const Config& file, ReloadTime when);

// Puts the values of that time's keys from file into running. Only the values
// change: a pointer to a field (a role's password) stays valid and reads the
// new value.
void take_settings(Config& running, const Config& file, ReloadTime when);

// The keys joined for a log line: "map, server_name".
std::string setting_names(const std::vector<std::string>& keys);

// Cuts the server and team names to the 30 and 10 characters of the fields
// that carry them.
void fit_setting_names(Config& config);
