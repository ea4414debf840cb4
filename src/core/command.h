// Chat and console commands: one entry of the command table and what a
// handler receives. The table itself lives in commands/registry.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

struct Server;
struct Player;

// Role masks of the command table (bit 0 trusted .. bit 4 manager).
constexpr uint32_t MASK_EVERYONE = 0;
constexpr uint32_t MASK_ANY_ROLE = 0x1f;
constexpr uint32_t MASK_GUARD_UP = 0x1e;
constexpr uint32_t MASK_MODERATOR_UP = 0x1c;
constexpr uint32_t MASK_ADMIN_UP = 0x18;

constexpr int MAX_COMMAND_ARGS = 32;

// What a handler receives besides the Server. Built by the parser for one
// call; the texts live until the handler returns.
struct CommandCall {
    Player* player = nullptr;  // absent for the console
    bool from_console = false;
    uint32_t mask = 0;  // the command's own permission mask
    int argc = 0;       // 1 to 32; argv[0] is the lower-cased command word
    std::array<std::string, MAX_COMMAND_ARGS> argv{};
};

using CommandHandler = void (*)(Server&, CommandCall&);

// One entry of the command table.
struct Command {
    const char* name;      // "/kick": begins with "/", lower case, at most 29 characters
    bool split_arguments;  // true: tokenised; false: the rest of the line is one argument
    uint32_t permissions;  // 0: everyone; otherwise one of the caller's role bits must be in it
    CommandHandler handler;
    const char* description;
};

// A command added while the server runs (a script's): the registry keeps it
// beside the table's entries, under the same parser and permission check.
struct DynamicCommand {
    std::string name;  // the same rules as a table entry's name
    std::string description;
    bool split_arguments = true;
    uint32_t permissions = 0;
    std::string owner;  // who added it, so it can take its commands away again
    std::function<void(Server&, CommandCall&)> run;
};
