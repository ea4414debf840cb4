// Staff roles and login: /login and /logout.
#pragma once

struct Server;
struct CommandCall;

void cmd_login(Server& server, CommandCall& call);
void cmd_logout(Server& server, CommandCall& call);
