/*
 * Resets a player record part by part, the form choosing which parts return to defaults, and fills
 * the role table for new connections.
 */
#include "game/player_reset.h"

#include "core/server.h"

void fill_roles(Server& server, Player& player) {
    const Config& c = server.config;
    // Takes the addresses of the passwords inside server.config, not their text.
    player.roles = {Role{"manager", &c.manager_password, ROLE_MANAGER}, Role{"admin", &c.admin_password, ROLE_ADMIN},
                    Role{"mod", &c.moderator_password, ROLE_MODERATOR}, Role{"guard", &c.guard_password, ROLE_GUARD},
                    Role{"trusted", &c.trusted_password, ROLE_TRUSTED}};
}

void reset_player(Server& server, Player& p, ResetForm form, Vector3f position, Vector3f forward, Vector3f strafe,
                  Vector3f height) {
    // The cast limits the assignment to this base part of the player.
    static_cast<PlayerMatch&>(p) = PlayerMatch{};
    p.position = p.eye = p.velocity = position;
    p.forward = forward;
    p.strafe = strafe;
    p.height = height;
    if (form != ResetForm::Rejoin) static_cast<PlayerStanding&>(p) = PlayerStanding{};
    // Kept on Leave: a grenade thrown earlier can still kill after its thrower has left.
    if (form != ResetForm::Leave) static_cast<PlayerGrenades&>(p) = PlayerGrenades{};
    if (form == ResetForm::New) fill_roles(server, p);
}
