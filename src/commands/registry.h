// The command table and the registry built from it.
#pragma once

#include <span>

#include "core/command.h"

struct Server;

// The 36 commands, in their fixed order.
std::span<const Command> command_table();

// Fills server.commands (one copy of each entry, keyed by its exact name, and
// the dynamic commands already added, commands/dynamic.h) and
// server.command_list (descending byte order of name), replacing what was
// there. Called once at start-up; tests may hand in a table of their own.
void build_command_registry(Server& server, std::span<const Command> table = command_table());
