#include "commands/info.h"

// placeholder: each handler below is replaced as its command is built
void cmd_admin(Server&, CommandCall&) {}
void cmd_client(Server&, CommandCall&) {}
void cmd_help(Server&, CommandCall&) {}
void cmd_intel(Server&, CommandCall&) {}
void cmd_pm(Server&, CommandCall&) {}
void cmd_ratio(Server&, CommandCall&) {}
void cmd_server(Server&, CommandCall&) {}
void cmd_ups(Server&, CommandCall&) {}
