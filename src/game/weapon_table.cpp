/*
 * Fills clip and reserve from the weapon's table row; an unknown weapon leaves both unchanged.
 */
#include "game/weapon_table.h"

#include "core/player.h"

void set_weapon_defaults(Player& player) {
    const WeaponStats* w = weapon_stats(player.weapon);
    if (!w) return;
    player.clip_size = player.clip_ammo = w->clip;
    player.reserve_size = player.reserve_ammo = w->reserve;
}
