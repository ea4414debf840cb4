// Player and information commands.
#pragma once

// Declares the handlers for information, messages and the UPS setting, in the CommandHandler form
// that lets table rows point at them.
struct Server;
struct CommandCall;

void cmd_admin(Server& server, CommandCall& call);
void cmd_client(Server& server, CommandCall& call);  // /client and /clin
void cmd_help(Server& server, CommandCall& call);
void cmd_intel(Server& server, CommandCall& call);
void cmd_pm(Server& server, CommandCall& call);
void cmd_ratio(Server& server, CommandCall& call);
void cmd_server(Server& server, CommandCall& call);
void cmd_ups(Server& server, CommandCall& call);
