// The packet dispatch table: packet id to handler, built once from a constant table.
#pragma once

#include "core/server.h"

void build_packet_handlers(Server& server);
