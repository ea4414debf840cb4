// Answers to the query datagrams on the game port.
#pragma once

#include <enet/enet.h>

struct Server;

// The game host's intercept hook: 1 when the datagram was a query and has been
// consumed, 0 to pass it on to the transport.
int query_intercept(ENetHost* host, ENetEvent* event);
// The server whose details the hook reports.
void query_set_server(Server* server);
