#include "bans/ban_commands.h"

// placeholder: each handler below is replaced as its command is built
void cmd_ban(Server&, CommandCall&) {}
void cmd_banrange(Server&, CommandCall&) {}
void cmd_unban(Server&, CommandCall&) {}
void cmd_unbanrange(Server&, CommandCall&) {}
void cmd_undoban(Server&, CommandCall&) {}
