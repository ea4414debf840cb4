// The journal's staff commands: /griefcheck NAME [MINUTES] (what a player
// built and destroyed lately, and where), /undo NAME [MINUTES] and
// /rollback MINUTES (their changes put back, as a job over game steps).
#pragma once

#include <memory>

struct Server;
struct CommandCall;
class JournalRoom;

// Adds the journal to the server's event stream (and to server.journal, where
// its commands find it), and starts it on the current map.
std::shared_ptr<JournalRoom> install_journal(Server& server);

// The rows of the command table; staff only, as the table says.
void cmd_griefcheck(Server& server, CommandCall& call);
void cmd_undo(Server& server, CommandCall& call);
void cmd_rollback(Server& server, CommandCall& call);
