// Administration commands.
#pragma once

// Declares handlers that share the CommandHandler signature, so table rows can point at them; the
// parser checks the row's role mask before calling one, and cmd_kill tests the caller again once
// arguments are given.
struct Server;
struct CommandCall;

void cmd_adminmute(Server& server, CommandCall& call);
void cmd_inv(Server& server, CommandCall& call);
void cmd_kick(Server& server, CommandCall& call);
void cmd_kill(Server& server, CommandCall& call);
void cmd_mute(Server& server, CommandCall& call);
void cmd_reset(Server& server, CommandCall& call);
void cmd_say(Server& server, CommandCall& call);
void cmd_tb(Server& server, CommandCall& call);
void cmd_tk(Server& server, CommandCall& call);
void cmd_tp(Server& server, CommandCall& call);
void cmd_tpc(Server& server, CommandCall& call);
void cmd_ttk(Server& server, CommandCall& call);
