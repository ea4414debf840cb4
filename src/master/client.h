// The master-server client: registration, player-count reports, the
// keep-alive thread and /master.
#pragma once

struct Server;
struct CommandCall;

void cmd_master(Server& server, CommandCall& call);
