// The scripting room: the scripts config.json enables, each in its own
// sandboxed state, as one listener of the game event stream; /reload builds
// a fresh set from the files and swaps it in only when every script loads.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/types.h"
#include "events/event_bus.h"
#include "script/sandbox.h"

struct Server;
class Script;

// Where the scripts are, relative to the working directory.
constexpr const char* SCRIPT_FOLDER = "scripts";
// Longest script file read.
constexpr size_t SCRIPT_FILE_MAX = 1u << 20;

class ScriptHost : public EventListener {
  public:
    ScriptHost(Server& server, std::string folder = SCRIPT_FOLDER, SandboxLimits limits = {});
    ~ScriptHost() override;

    void on_event(Server& server, GameEvent& event) override;

    // Loads every script of the list. all_or_nothing: the running set is
    // replaced only when every one loads, and error names the first failure;
    // otherwise each that loads runs and each failure is logged.
    bool load(const std::vector<std::pair<std::string, std::string>>& list, bool all_or_nothing, std::string* error);
    // Takes every script's handlers and commands away.
    void unload();

    const std::vector<std::unique_ptr<Script>>& scripts() const { return scripts_; }
    Script* find(const std::string& name) const;
    // A player's connection serial: handles made before it changed are stale.
    uint32_t serial(uint8_t id) const { return id < MAX_PLAYERS ? serials_[id] : 0; }
    Server& server() { return server_; }

  private:
    std::unique_ptr<Script> load_one(const std::string& name, const std::string& settings, std::string& error);
    bool commands_fit(const std::vector<std::unique_ptr<Script>>& set, std::string& error) const;
    void activate(Script& script);
    void deactivate(Script& script);
    bool busy() const;

    Server& server_;
    std::string folder_;
    SandboxLimits limits_;
    std::vector<std::unique_ptr<Script>> scripts_;
    std::array<uint32_t, MAX_PLAYERS> serials_{};
};

// At start-up: when config.json enables scripts, loads them, adds /reload and
// puts the host on the event stream. With none enabled nothing is added, and
// the events cost nothing.
void start_scripts(Server& server);
// The host on the server's event stream, when there is one.
std::shared_ptr<ScriptHost> install_script_host(Server& server, std::string folder = SCRIPT_FOLDER,
                                                SandboxLimits limits = {});
