// Reloading the settings file while the server runs: /reloadconfig, and
// SIGHUP in service mode (run/loop.cpp). The file goes through the checks
// the start makes; one that fails any of them leaves the running settings in
// force. A good one changes some settings at once and stages others for the
// next map; the rest wait for a restart (core/config_reload.h).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/jobs.h"

struct Server;
struct CommandCall;

// What the check of a new file needs from the running server.
struct SettingsInUse {
    // Maps of the rotation in force and of one staged, checked before.
    std::vector<std::string> checked_maps;
    std::string loaded_map;  // the entry of the map in place
};

// Taken under the lock.
SettingsInUse settings_in_use(const Server& server);

// Reads and checks the file as the start does: readable, valid JSON, each
// value in its range, the required lists there, the map list not empty, a
// game mode that a world reset builds, and every map new to the rotation
// usable (world/map_list_check.h). Each problem is logged; nothing when
// there was one. Needs no lock (it runs on the worker too).
std::optional<Config> read_new_settings(const std::string& path, const SettingsInUse& in_use);

// Under the lock: puts the settings of the checked file in force, or stages
// them for the next map, and logs what changed; call (when given) is
// answered with the same lines.
void install_new_settings(Server& server, const Config& file, CommandCall* call);
// Under the lock: logs (and answers) that the file was refused.
void refuse_new_settings(Server& server, CommandCall* call);

// A reload off the loop: the worker reads and checks the file, and the pass
// that finds the job done puts the result in force.
class SettingsReadJob final : public Job {
  public:
    SettingsReadJob(std::string path, SettingsInUse in_use) : path_(std::move(path)), in_use_(std::move(in_use)) {}
    void run() override { result_ = read_new_settings(path_, in_use_); }
    // Once done(): the checked settings, or nothing when they were refused.
    const std::optional<Config>& result() const { return result_; }

  private:
    const std::string path_;
    const SettingsInUse in_use_;
    std::optional<Config> result_;
};

// Under the lock: hands the reading of server.config_path to the server's jobs.
std::shared_ptr<SettingsReadJob> start_settings_read(Server& server);
// Under the lock, once the job is done: installs or refuses its result.
void finish_settings_read(Server& server, const SettingsReadJob& job);

// /reloadconfig: the file is read and checked under the lock the command
// holds, so that the answer tells the outcome.
void cmd_reloadconfig(Server& server, CommandCall& call);
