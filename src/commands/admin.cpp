#include "commands/admin.h"

// placeholder: each handler below is replaced as its command is built
void cmd_adminmute(Server&, CommandCall&) {}
void cmd_inv(Server&, CommandCall&) {}
void cmd_kick(Server&, CommandCall&) {}
void cmd_kill(Server&, CommandCall&) {}
void cmd_mute(Server&, CommandCall&) {}
void cmd_reset(Server&, CommandCall&) {}
void cmd_say(Server&, CommandCall&) {}
void cmd_tb(Server&, CommandCall&) {}
void cmd_tk(Server&, CommandCall&) {}
void cmd_tp(Server&, CommandCall&) {}
void cmd_tpc(Server&, CommandCall&) {}
void cmd_ttk(Server&, CommandCall&) {}
