// Puts a player record into its starting state.
#pragma once

#include "core/types.h"

struct Server;
struct Player;

enum class ResetForm {
    New,     // a fresh connection
    Leave,   // a departing player
    Rejoin,  // every player at a world reset; keeps state and roles
};

void reset_player(Server& server, Player& player, ResetForm form, Vector3f position = {0, 0, 0},
                  Vector3f forward = {1, 0, 0}, Vector3f strafe = {0, 1, 0}, Vector3f height = {0, 0, 1});

// Fills the role table used by /login from the server's passwords.
void fill_roles(Server& server, Player& player);
