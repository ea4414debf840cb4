/*
 * Returns a player record to its starting values, with the form deciding what survives. New also
 * builds the role table, Leave keeps the grenade list, and Rejoin keeps state and permissions.
 * Position and axes come from the caller.
 */
#include "game/player_reset.h"

#include "core/server.h"

void fill_roles(Server& server, Player& player) {
    // The entries hold pointers to the server's password fields, not copies, so the server must
    // outlive the table.
    player.roles = {
        Role{"manager", &server.manager_password, ROLE_MANAGER}, Role{"admin", &server.admin_password, ROLE_ADMIN},
        Role{"mod", &server.moderator_password, ROLE_MODERATOR}, Role{"guard", &server.guard_password, ROLE_GUARD},
        Role{"trusted", &server.trusted_password, ROLE_TRUSTED}};
}

void reset_player(Server& server, Player& p, ResetForm form, Vector3f position, Vector3f forward, Vector3f strafe,
                  Vector3f height) {
    // A rejoining player keeps the state set before the reset, from which it goes through the join
    // sequence again.
    if (form != ResetForm::Rejoin) p.state = STATE_LEFT;
    p.map_chunks.clear();
    p.map_job.reset();
    p.ups = 60;
    p.input_byte = 0;
    p.position = p.eye = p.velocity = position;
    p.forward = forward;
    p.strafe = strafe;
    p.height = height;
    if (form == ResetForm::New) {
        fill_roles(server, p);
        p.live_grenades.clear();
    }
    p.can_kill = 1;
    p.can_team_kill = 0;
    p.can_build = 1;
    p.muted = 0;
    // on_join_request and on_short_player_data ignore a player on any other team, so without this
    // a rejoining player could not pick one.
    p.team = TEAM_SPECTATOR;
    p.has_intel = 0;
    p.hp = 100;
    p.grenades = 3;
    p.blocks = 50;
    p.client_id = ' ';
    p.client_version_major = p.client_version_minor = p.client_version_revision = 0;
    p.periodic_index = 0;
    // Lets the next join request send the welcome messages again.
    p.welcomed = 0;
    p.reloading = 0;
    p.reload_cancelled = 0;
    p.reported_to_master = 0;
    p.up = p.down = p.left = p.right = p.jump = p.crouch = p.sneak = p.sprint = 0;
    p.primary_fire = p.secondary_fire = 0;
    p.last_capture_time = p.last_restock_time = 0;
    p.last_melee_ns = p.last_grenade_ns = p.last_shot_ns = p.last_base_check_ns = 0;
    p.last_spade_hit_ns = p.last_build_ns = p.last_spade_dig_ns = 0;
    p.last_climb = 0.0f;
    if (form != ResetForm::Rejoin) {
        p.permissions = 0;
    } else {
        p.live_grenades.clear();
    }
    p.invisible = 0;
    p.kills = 0;
    p.deaths = 0;
    p.name.clear();
    p.client_os.clear();
}
