// Joining a team: the join request, the team and weapon choice, team changes
// and the client's version answer.
#pragma once

struct Server;
struct Player;
class Stream;

void on_join_request(Server& server, Player& player, Stream& stream);
void on_short_player_data(Server& server, Player& player, Stream& stream);
void on_change_team(Server& server, Player& player, Stream& stream);
void on_version_response(Server& server, Player& player, Stream& stream);
