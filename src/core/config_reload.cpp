#include "core/config_reload.h"

namespace {

constexpr size_t SERVER_NAME_MAX = 30;
constexpr size_t TEAM_NAME_MAX = 10;

using T = ReloadTime;

template <auto Field>
bool field_differs(const Config& running, const Config& file) {
    return running.*Field != file.*Field;
}

template <auto Field>
void take_field(Config& running, const Config& file) {
    running.*Field = file.*Field;
}

template <auto Field>
constexpr ReloadRule field_rule(const char* key, ReloadTime when) {
    return ReloadRule{key, when, field_differs<Field>, take_field<Field>};
}

// The names and colours go out in the game state at a join, and the mode and
// the rotation are a world reset's to use: changed in the middle of a map,
// players who joined before and after would be told different things.
// The game host (port, compression) and the list server's address are made
// once at start.
constexpr ReloadRule RULES[] = {
    field_rule<&Config::port>("port", T::Restart),
    field_rule<&Config::master>("master", T::Restart),
    field_rule<&Config::gamemode>("gamemode", T::NextMap),
    field_rule<&Config::map_list>("map", T::NextMap),
    field_rule<&Config::welcome_messages>("welcome_messages", T::Now),
    field_rule<&Config::periodic_messages>("periodic_messages", T::Now),
    field_rule<&Config::manager_password>("manager_password", T::Now),
    field_rule<&Config::admin_password>("admin_password", T::Now),
    field_rule<&Config::moderator_password>("moderator_password", T::Now),
    field_rule<&Config::guard_password>("guard_password", T::Now),
    field_rule<&Config::trusted_password>("trusted_password", T::Now),
    field_rule<&Config::server_name>("server_name", T::NextMap),
    field_rule<&Config::team1_name>("team1_name", T::NextMap),
    field_rule<&Config::team2_name>("team2_name", T::NextMap),
    field_rule<&Config::team1_color>("team1_color", T::NextMap),
    field_rule<&Config::team2_color>("team2_color", T::NextMap),
    field_rule<&Config::periodic_delays>("periodic_delays", T::Now),
    {"master_address", T::Restart,
     [](const Config& running, const Config& file) {
         return running.master_host_name != file.master_host_name || running.master_port != file.master_port;
     },
     [](Config& running, const Config& file) {
         running.master_host_name = file.master_host_name;
         running.master_port = file.master_port;
     }},
    field_rule<&Config::loop_stats_interval>("loop_stats_interval", T::Now),
    field_rule<&Config::compress_datagrams>("compress_datagrams", T::Restart),
    field_rule<&Config::log_color>("log_color", T::Now),
    // Taken at once; the scripts themselves are rebuilt from it by /reload.
    field_rule<&Config::scripts>("scripts", T::Now),
    // Its thread is started once, with the loop.
    field_rule<&Config::fleet_sdk>("fleet_sdk", T::Restart),
    // The journal takes its new length when it starts afresh, at the next map.
    field_rule<&Config::journal_max_changes>("journal_max_changes", T::NextMap),
    // The recorder and its writer thread are made at start.
    field_rule<&Config::record_matches>("record_matches", T::Restart),
    field_rule<&Config::recording_folder>("recording_folder", T::Restart),
    field_rule<&Config::recording_max_megabytes>("recording_max_megabytes", T::Restart),
    // The endpoint listens from the start on.
    field_rule<&Config::http>("http", T::Restart),
};

std::string cut(const std::string& s, size_t n) { return s.size() > n ? s.substr(0, n) : s; }

}  // namespace

std::span<const ReloadRule> reload_rules() { return RULES; }

std::vector<std::string> changed_settings(const Config& running, const Config& file, ReloadTime when) {
    std::vector<std::string> keys;
    for (const ReloadRule& rule : RULES)
        if (rule.when == when && rule.differs(running, file)) keys.emplace_back(rule.key);
    return keys;
}

void take_settings(Config& running, const Config& file, ReloadTime when) {
    for (const ReloadRule& rule : RULES)
        if (rule.when == when) rule.take(running, file);
}

std::string setting_names(const std::vector<std::string>& keys) {
    std::string text;
    for (const std::string& key : keys) text += (text.empty() ? "" : ", ") + key;
    return text;
}

void fit_setting_names(Config& config) {
    config.server_name = cut(config.server_name, SERVER_NAME_MAX);
    config.team1_name = cut(config.team1_name, TEAM_NAME_MAX);
    config.team2_name = cut(config.team2_name, TEAM_NAME_MAX);
}
