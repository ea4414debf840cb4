// The per-pass gameplay work that no packet triggers.
#pragma once

struct Server;

void game_tick(Server& server);
