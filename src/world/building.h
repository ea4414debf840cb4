// Block building and destruction: the block action and block line reports.
#pragma once

struct Server;
struct Player;
class Stream;

void handle_block_action(Server& server, Player& player, Stream& stream);
void handle_block_line(Server& server, Player& player, Stream& stream);
