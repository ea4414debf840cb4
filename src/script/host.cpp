/*
 * Holds the running scripts and ties them to the server. Events pass through the scripts in list
 * order until one is stopped, and a load builds and runs the new scripts beside the old before it
 * swaps the sets. The command entries hold plain pointers to scripts, so a script's commands must
 * go before the script does. No swap may happen while a call into a script is on the stack.
 */
#include "script/host.h"

#include <set>

#include "commands/dynamic.h"
#include "core/file_bytes.h"
#include "core/server.h"
#include "log/log.h"
#include "log/messages.h"
#include "script/script.h"

namespace {

std::string owner_of(const Script& script) { return "script:" + script.name(); }

// With an s where script owners have a colon, this fails the prefix test in commands_fit, so a new
// script cannot take /reload as a name the swap gives up.
constexpr const char* HOST_OWNER = "scripts";

}  // namespace

ScriptHost::ScriptHost(Server& server, std::string folder, SandboxLimits limits)
    : server_(server), folder_(std::move(folder)), limits_(limits) {}

ScriptHost::~ScriptHost() = default;

Script* ScriptHost::find(const std::string& name) const {
    for (const auto& s : scripts_)
        if (s->name() == name) return s.get();
    return nullptr;
}

// A depth above zero means a call into that state is still on the stack; closing the state then
// would pull it from under the running code.
bool ScriptHost::busy() const {
    for (const auto& s : scripts_)
        if (s->sandbox().depth() != 0) return true;
    return false;
}

std::unique_ptr<Script> ScriptHost::load_one(const std::string& name, const std::string& settings, std::string& error) {
    // Tested before the path is built: with neither dot nor slash allowed, a name cannot lead out
    // of folder_.
    if (!script_name_fits(name)) {
        error = "script " + name + ": a name is 1 to 32 of a-z, 0-9, _ and -";
        return nullptr;
    }
    const std::string path = folder_ + "/" + name + ".lua";
    FileError file_error;
    std::optional<std::string> text = read_file_bytes(path, SCRIPT_FILE_MAX, &file_error);
    if (!text) {
        error = "script " + name + ": cannot read " + path + ": " + file_error.text;
        return nullptr;
    }
    return Script::load(server_, *this, name, *text, settings, limits_, error);
}

bool ScriptHost::commands_fit(const std::vector<std::unique_ptr<Script>>& set, std::string& error) const {
    std::set<std::string> seen;
    for (const auto& script : set) {
        for (const ScriptCommand& command : script->commands()) {
            auto taken = server_.dynamic_commands.find(command.name);
            // A name of the running scripts is given up by the swap.
            const bool ours = taken != server_.dynamic_commands.end() && taken->second.owner.rfind("script:", 0) == 0;
            // seen catches a name used twice within the new set. If a running script has /a, one
            // new script may take /a, but a second one with /a fails.
            if ((server_.commands.count(command.name) && !ours) || !seen.insert(command.name).second) {
                error = "script " + script->name() + ": command " + command.name + " exists already";
                return false;
            }
        }
    }
    return true;
}

void ScriptHost::activate(Script& script) {
    const auto& commands = script.commands();
    for (size_t i = 0; i < commands.size(); ++i) {
        DynamicCommand entry;
        entry.name = commands[i].name;
        entry.description = commands[i].help;
        entry.split_arguments = commands[i].split;
        entry.permissions = commands[i].permissions;
        entry.owner = owner_of(script);
        Script* target = &script;
        entry.run = [target, i](Server&, CommandCall& call) { target->run_command(i, call); };
        std::string error;
        if (!add_dynamic_command(server_, std::move(entry), &error))
            log_warning("Script %s: command %s not added: %s", script.name().c_str(), commands[i].name.c_str(),
                        error.c_str());
    }
}

// Removal goes by owner text, which an old and a new script of the same name share. Done after
// activate, it would strip the new one's commands.
void ScriptHost::deactivate(Script& script) { remove_dynamic_commands(server_, owner_of(script)); }

bool ScriptHost::load(const std::vector<std::pair<std::string, std::string>>& list, bool all_or_nothing,
                      std::string* error) {
    if (busy()) {
        if (error) *error = "a script is running";
        return false;
    }
    std::vector<std::unique_ptr<Script>> fresh;
    std::set<std::string> names;
    for (const auto& [name, settings] : list) {
        // The first entry of a name wins; a later one is skipped with its settings and without an
        // error.
        if (!names.insert(name).second) continue;
        std::string why;
        std::unique_ptr<Script> script = load_one(name, settings, why);
        if (script) {
            fresh.push_back(std::move(script));
            continue;
        }
        if (all_or_nothing) {
            if (error) *error = why;
            return false;
        }
        log_failure("%s", why.c_str());
    }
    std::string why;
    if (!commands_fit(fresh, why)) {
        if (all_or_nothing) {
            if (error) *error = why;
            return false;
        }
        // Without all_or_nothing a clash does not stop the load; activate logs each command that
        // add_dynamic_command turns down.
        log_failure("%s", why.c_str());
    }
    // The swap: the old states lose their commands and close; the new ones
    // take their place, all within this one call under the server lock.
    for (const auto& old : scripts_) deactivate(*old);
    std::vector<std::unique_ptr<Script>> old = std::move(scripts_);
    scripts_ = std::move(fresh);
    for (const auto& script : scripts_) {
        activate(*script);
        log_info("Script %s loaded", script->name().c_str());
    }
    old.clear();
    // Also true when all_or_nothing is off and scripts failed, even all of them; the log tells
    // which.
    return true;
}

void ScriptHost::unload() {
    for (const auto& script : scripts_) deactivate(*script);
    scripts_.clear();
}

void ScriptHost::on_event(Server&, GameEvent& event) {
    const size_t kind = event.index();
    if (kind >= SCRIPT_EVENT_KINDS) return;
    if (std::holds_alternative<TickEvent>(event)) {
        const uint64_t now = std::get<TickEvent>(event).now_ns;
        // Due timers run in each script before any tick handler, whether or not the script handles
        // ticks.
        for (size_t i = 0; i < scripts_.size(); ++i) scripts_[i]->run_timers(now);
    }
    // By index: nothing here may swap the set, but a handler may raise more events.
    for (size_t i = 0; i < scripts_.size(); ++i) {
        if (!scripts_[i]->handles(kind)) continue;
        scripts_[i]->deliver(event);
        if (event_stopped(event)) break;
    }
    // Raised after the handlers, so handles to the leaving player still match inside them and go
    // stale afterwards. A stopped event gets here too.
    if (const LeaveEvent* left = std::get_if<LeaveEvent>(&event))
        if (left->player_id < MAX_PLAYERS) serials_[left->player_id]++;
}

std::shared_ptr<ScriptHost> install_script_host(Server& server, std::string folder, SandboxLimits limits) {
    auto host = std::make_shared<ScriptHost>(server, std::move(folder), limits);
    DynamicCommand reload;
    reload.name = "/reload";
    reload.description = "Reloads the scripts from their files";
    reload.split_arguments = false;
    reload.permissions = MASK_ADMIN_UP;
    reload.owner = HOST_OWNER;
    ScriptHost* target = host.get();
    reload.run = [target](Server& s, CommandCall& call) {
        std::string error;
        // The list and settings come from the config in memory; only the script files are read
        // again.
        if (target->load(s.config.scripts, true, &error))
            send_reply(s, call.player, call.from_console, "Reloaded %zu scripts", target->scripts().size());
        else
            send_reply(s, call.player, call.from_console, "Reload failed, the old scripts keep running: %s",
                       error.c_str());
    };
    add_dynamic_command(server, std::move(reload));
    server.events.add(host);
    return host;
}

void start_scripts(Server& server) {
    if (server.config.scripts.empty()) return;
    // Installed before loading, so /reload is there to try again even if every script fails now.
    std::shared_ptr<ScriptHost> host = install_script_host(server);
    host->load(server.config.scripts, false, nullptr);
}
