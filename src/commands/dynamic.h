// The dynamic part of the command registry: commands added and taken away
// while the server runs (scripts add theirs). They go through the same
// parser, permission check and /help list as the table's commands.
#pragma once

#include <string>

#include "core/command.h"

struct Server;

// Whether a name may be registered: a "/", then lower-case characters with
// no blank or quote, 2 to 29 in all (the parser could find no other).
bool command_name_fits(const std::string& name);

// Adds the command, or returns false with the reason: a name that breaks the
// table's rules (a "/", lower case, 2 to 29 characters, no blanks), a
// description beyond 1023 characters, no handler, or a name already taken.
bool add_dynamic_command(Server& server, DynamicCommand command, std::string* error = nullptr);
// The registry entry of a dynamic command: its texts point into it.
Command dynamic_entry(const DynamicCommand& command);
// Takes away every dynamic command of this owner.
void remove_dynamic_commands(Server& server, const std::string& owner);
// Puts server.command_list back in /help's order: descending byte order of name.
void sort_command_list(Server& server);
