// Chat: the spam check, the chat log line and the relay to the right players.
#pragma once

struct Server;
struct Player;
class Stream;

void on_chat_message(Server& server, Player& player, Stream& stream);
