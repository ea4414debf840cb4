#include "commands/roles.h"

// placeholder: each handler below is replaced as its command is built
void cmd_login(Server&, CommandCall&) {}
void cmd_logout(Server&, CommandCall&) {}
