#include "commands/settings_reload.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/command.h"
#include "core/config_reload.h"
#include "core/server.h"
#include "log/log.h"
#include "log/messages.h"
#include "world/map_list_check.h"
#include "world/world.h"

namespace {

enum class Level { Status, Warning, Failure };

// One line of the outcome: to the log, and to whoever ran the command (the
// console has it in the log already; the control socket's client gets a copy).
void report(Server& server, CommandCall* call, Level level, const std::string& text) {
    switch (level) {
        case Level::Status:
            log_status("%s", text.c_str());
            break;
        case Level::Warning:
            log_warning("%s", text.c_str());
            break;
        case Level::Failure:
            log_failure("%s", text.c_str());
            break;
    }
    if (!call) return;
    if (call->from_console)
        send_console_copy("%s", text.c_str());
    else if (call->player)
        send_server_message(server, *call->player, "%s", text.c_str());
}

bool contains(const std::vector<std::string>& list, const std::string& entry) {
    return std::find(list.begin(), list.end(), entry) != list.end();
}

}  // namespace

SettingsInUse settings_in_use(const Server& server) {
    SettingsInUse in_use;
    const std::vector<std::string>& running = server.config.map_list;
    in_use.checked_maps = running;
    if (server.next_map_settings)
        for (const std::string& entry : server.next_map_settings->map_list)
            if (!contains(in_use.checked_maps, entry)) in_use.checked_maps.push_back(entry);
    if (server.match.current_map < running.size()) in_use.loaded_map = running[server.match.current_map];
    return in_use;
}

std::optional<Config> read_new_settings(const std::string& path, const SettingsInUse& in_use) {
    bool unreadable = false;
    const nlohmann::ordered_json document = read_config_file(path, &unreadable);
    if (document.is_null()) {
        // The start would go on to report every setting missing; a reload has a file in force instead.
        if (!unreadable) log_failure("Config file %s holds null, not an object", path.c_str());
        return std::nullopt;
    }
    if (!check_config(document, path)) return std::nullopt;
    std::optional<Config> file = load_config(document);
    if (!file) return std::nullopt;
    fit_setting_names(*file);

    // What the next world reset would stop the server on is refused now.
    bool usable = true;
    if (file->map_list.empty()) {
        log_failure("No maps in the map list");
        usable = false;
    }
    if (!game_mode_runs(file->gamemode)) {
        log_failure("Config value of gamemode is %d, must be 0 (ctf) or 2 (babel)", int(file->gamemode));
        usable = false;
    }
    // The maps checked before (at start, or at an earlier reload) are not read again.
    std::vector<std::string> new_maps;
    for (const std::string& entry : file->map_list)
        if (!contains(in_use.checked_maps, entry) && !contains(new_maps, entry)) new_maps.push_back(entry);
    if (!new_maps.empty() && !check_map_list(new_maps, in_use.loaded_map)) usable = false;
    if (!usable) return std::nullopt;
    return file;
}

void install_new_settings(Server& server, const Config& file, CommandCall* call) {
    Config& running = server.config;
    const std::vector<std::string> now = changed_settings(running, file, ReloadTime::Now);
    const std::vector<std::string> next_map = changed_settings(running, file, ReloadTime::NextMap);
    const std::vector<std::string> restart = changed_settings(running, file, ReloadTime::Restart);

    const bool new_interval = running.loop_stats_interval != file.loop_stats_interval;
    const bool new_colour = running.log_color != file.log_color;
    // The roles point at these fields, so a login from now on checks the new
    // passwords; a player logged in already keeps the role.
    take_settings(running, file, ReloadTime::Now);
    // The statistics start afresh at the new interval.
    if (new_interval) server.next_loop_stats_s = 0;
    if (new_colour) log_set_colour(running.log_color);
    if (next_map.empty())
        server.next_map_settings.reset();
    else
        server.next_map_settings = file;

    report(server, call, Level::Status, "Settings reloaded from " + server.config_path);
    if (now.empty() && next_map.empty() && restart.empty()) report(server, call, Level::Status, "No setting changed");
    if (!now.empty()) report(server, call, Level::Status, "Changed now: " + setting_names(now));
    if (!next_map.empty()) report(server, call, Level::Status, "Changed for the next map: " + setting_names(next_map));
    if (!restart.empty())
        report(server, call, Level::Warning, "Changed, waiting for a restart: " + setting_names(restart));
}

void refuse_new_settings(Server& server, CommandCall* call) {
    report(server, call, Level::Failure,
           "Settings not reloaded: " + server.config_path + " has errors (see the log); the running settings stay");
}

std::shared_ptr<SettingsReadJob> start_settings_read(Server& server) {
    auto job = std::make_shared<SettingsReadJob>(server.config_path, settings_in_use(server));
    server.jobs->post(job);
    return job;
}

void finish_settings_read(Server& server, const SettingsReadJob& job) {
    if (job.result())
        install_new_settings(server, *job.result(), nullptr);
    else
        refuse_new_settings(server, nullptr);
}

void cmd_reloadconfig(Server& server, CommandCall& call) {
    const std::optional<Config> file = read_new_settings(server.config_path, settings_in_use(server));
    if (file)
        install_new_settings(server, *file, &call);
    else
        refuse_new_settings(server, &call);
}
