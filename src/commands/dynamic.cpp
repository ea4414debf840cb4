#include "commands/dynamic.h"

#include <algorithm>
#include <cstring>

#include "core/server.h"

namespace {

constexpr size_t COMMAND_NAME_MAX = 29;
constexpr size_t DESCRIPTION_MAX = 1023;

}  // namespace

// What every registry entry holds to: the parser looks a word up lower-cased
// and cut at the first blank, so any other name could never be called.
bool command_name_fits(const std::string& name) {
    if (name.size() < 2 || name.size() > COMMAND_NAME_MAX || name[0] != '/') return false;
    for (size_t i = 1; i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if ((c >= 'A' && c <= 'Z') || c <= ' ' || c == 0x7f || c == '"') return false;
    }
    return true;
}

namespace {

// The handler of every dynamic entry: the word the parser found is its name.
void run_dynamic_command(Server& server, CommandCall& call) {
    auto found = server.dynamic_commands.find(call.argv[0]);
    if (found == server.dynamic_commands.end() || !found->second.run) return;
    // A copy: the handler may take its own command away while it runs.
    const std::function<void(Server&, CommandCall&)> run = found->second.run;
    run(server, call);
}

}  // namespace

bool add_dynamic_command(Server& server, DynamicCommand command, std::string* error) {
    auto refuse = [&](const char* why) {
        if (error) *error = why;
        return false;
    };
    if (!command_name_fits(command.name)) return refuse("a command name is a \"/\" and 1 to 28 lower-case characters");
    if (command.description.size() > DESCRIPTION_MAX) return refuse("the help text is longer than 1023 characters");
    if (!command.run) return refuse("the command has no handler");
    if (server.commands.count(command.name) || server.dynamic_commands.count(command.name))
        return refuse("a command of that name exists");
    auto [at, added] = server.dynamic_commands.emplace(command.name, std::move(command));
    const DynamicCommand& stored = at->second;
    // The entry's texts point into the stored command, whose node never moves.
    auto [slot, fresh] = server.commands.emplace(stored.name, dynamic_entry(stored));
    server.command_list.push_back(&slot->second);
    sort_command_list(server);
    return added && fresh;
}

Command dynamic_entry(const DynamicCommand& command) {
    return Command{command.name.c_str(), command.split_arguments, command.permissions, run_dynamic_command,
                   command.description.c_str()};
}

void remove_dynamic_commands(Server& server, const std::string& owner) {
    for (auto it = server.dynamic_commands.begin(); it != server.dynamic_commands.end();) {
        if (it->second.owner != owner) {
            ++it;
            continue;
        }
        auto entry = server.commands.find(it->first);
        if (entry != server.commands.end()) {
            std::erase(server.command_list, &entry->second);
            server.commands.erase(entry);
        }
        it = server.dynamic_commands.erase(it);
    }
}

void sort_command_list(Server& server) {
    std::sort(server.command_list.begin(), server.command_list.end(),
              [](const Command* a, const Command* b) { return std::strcmp(a->name, b->name) > 0; });
}
