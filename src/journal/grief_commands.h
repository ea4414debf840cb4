// The journal's staff commands: /griefcheck NAME [MINUTES] (what a player
// built and destroyed lately, and where), /undo NAME [MINUTES] and
// /rollback MINUTES (their changes put back, as a job over game steps).
#pragma once

#include <memory>

struct Server;
class JournalRoom;

// Adds the journal to the server's event stream and its commands to the
// registry, and starts it on the current map.
std::shared_ptr<JournalRoom> install_journal(Server& server);
