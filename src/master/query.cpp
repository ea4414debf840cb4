#include "master/query.h"

// placeholder: replaced by the query answers
int query_intercept(ENetHost*, ENetEvent*) { return 0; }
void query_set_server(Server*) {}
