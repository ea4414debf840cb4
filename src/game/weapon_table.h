// The three weapons: magazine sizes, fire rates and how many hits one pass may accept.
#pragma once

#include <cstdint>

struct Player;

enum WeaponId : uint32_t {
    WEAPON_RIFLE = 0,
    WEAPON_SMG = 1,
    WEAPON_SHOTGUN = 2,
};

enum ToolId : uint32_t {
    TOOL_SPADE = 0,
    TOOL_BLOCK = 1,
    TOOL_WEAPON = 2,
    TOOL_GRENADE = 3,
};

struct WeaponStats {
    uint8_t clip;
    uint8_t reserve;
    uint64_t fire_interval_ns;
    uint8_t hits_per_pass;
};

inline constexpr WeaponStats WEAPON_TABLE[3] = {
    {10, 50, 500'000'000ull, 1},   // rifle: whole clip after 2.5 s
    {30, 120, 100'000'000ull, 1},  // submachine gun: whole clip after 2.5 s
    {6, 48, 1'000'000'000ull, 8},  // shotgun: one shell every 0.5 s
};

// Null for weapon values the table does not know (no rate limit, no hits).
inline const WeaponStats* weapon_stats(uint32_t weapon) { return weapon < 3 ? &WEAPON_TABLE[weapon] : nullptr; }

// Sets clip and reserve to the weapon's defaults (weapons 0 to 2 only).
void set_weapon_defaults(Player& player);
