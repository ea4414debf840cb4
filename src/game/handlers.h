// Handlers of client packets: (server, sending player, stream after the id byte).
#pragma once

// Gives the packet handlers of several sources one common signature, so a caller can treat them
// alike. References need only the forward declarations, which keeps the full server and player
// definitions out of this header. on_hit and on_chat_message are also declared in their own
// headers: change a signature in all places together, or the stale declaration becomes a separate
// overload that compiles but has no definition to link.
struct Server;
struct Player;
class Stream;

// game/position.cpp
void on_position_data(Server& server, Player& player, Stream& stream);
void on_orientation_data(Server& server, Player& player, Stream& stream);
void on_input_data(Server& server, Player& player, Stream& stream);
void on_set_color(Server& server, Player& player, Stream& stream);
// game/weapons.cpp
void on_weapon_input(Server& server, Player& player, Stream& stream);
void on_grenade(Server& server, Player& player, Stream& stream);
void on_set_tool(Server& server, Player& player, Stream& stream);
void on_weapon_reload(Server& server, Player& player, Stream& stream);
void on_change_weapon(Server& server, Player& player, Stream& stream);
// game/combat.cpp
void on_hit(Server& server, Player& player, Stream& stream);
// game/join.cpp
void on_join_request(Server& server, Player& player, Stream& stream);
void on_short_player_data(Server& server, Player& player, Stream& stream);
void on_change_team(Server& server, Player& player, Stream& stream);
void on_version_response(Server& server, Player& player, Stream& stream);
// game/chat.cpp
void on_chat_message(Server& server, Player& player, Stream& stream);
// world/building.cpp
void handle_block_action(Server& server, Player& player, Stream& stream);
void handle_block_line(Server& server, Player& player, Stream& stream);
