// The ban commands.
#pragma once

struct Server;
struct CommandCall;

// /ban, /pban, /hban, /dban, /wban and /mban, told apart by argv[0].
void cmd_ban(Server& server, CommandCall& call);
void cmd_banrange(Server& server, CommandCall& call);
void cmd_unban(Server& server, CommandCall& call);
void cmd_unbanrange(Server& server, CommandCall& call);
void cmd_undoban(Server& server, CommandCall& call);
