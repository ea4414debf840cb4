#include "master/client.h"

// placeholder: each handler below is replaced as its command is built
void cmd_master(Server&, CommandCall&) {}
