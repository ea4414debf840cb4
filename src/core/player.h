// One record per connected client, and the records it owns: grenades in
// flight, block changes waiting for a loading player, map chunks and roles.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/rate_limit.h"
#include "core/types.h"
#include "protocol/transport.h"

// One thrown grenade, owned by its thrower's live_grenades list (which a
// departed thrower's record keeps, out of the table: Server::departed).
struct Grenade {
    uint8_t active = 0;
    float fuse = 0.0f;
    Vector3f position;
    Vector3f velocity;  // cells per 1/32 s
    uint64_t thrown_ns = 0;
};

// PendingBlock::kind of a queued line.
constexpr uint8_t PENDING_LINE = 10;

// A block change queued for a player that is still loading the map.
struct PendingBlock {
    int32_t x1 = 0, y1 = 0, z1 = 0;
    int32_t x2 = 0, y2 = 0, z2 = 0;
    uint32_t color = 0;
    uint8_t kind = 0;  // action type 0-3, or PENDING_LINE
    uint8_t player_id = 0;
};

// One compressed map chunk, stored as the complete MapChunk packet so that
// every joining player can share the same bytes.
struct MapChunk {
    OutPacket packet;
    uint32_t length() const { return packet.size() ? uint32_t(packet.size() - 1) : 0; }
};

// The compression a player's map transfer waits for (core/map_cache.h).
class MapTransferJob;

// Staff roles, bits 4 to 0 of Player::permissions.
enum RoleBit : uint8_t {
    ROLE_TRUSTED = 0,
    ROLE_GUARD = 1,
    ROLE_MODERATOR = 2,
    ROLE_ADMIN = 3,
    ROLE_MANAGER = 4,
};

struct Role {
    std::string name;
    const std::string* password = nullptr;  // refers to a password in the server's settings
    uint8_t bit = 0;
};

// The warnings one client's packets have caused in the current second
// (log/client_warnings.h).
struct WarningBudget {
    uint64_t window_start_ns = 0;
    uint32_t shown = 0;
    uint32_t held = 0;  // over the limit, not shown yet counted
};

// A player record is made of parts, one for each lifetime, so that
// reset_player (game/player_reset.h) starts whole parts afresh and leaves the
// others as they are.

// What lasts as long as the connection, and as long as its record is kept
// after it for grenades in the air: set when the client connects or as the
// connection goes on. No reset touches it (a new connection's reset fills
// the roles).
struct PlayerConnection {
    ENetPeer* peer = nullptr;  // owned by the host
    uint8_t id = 0;
    std::array<uint8_t, 4> ip{};
    uint8_t ip_prefix = 0;
    uint64_t connected_ns = 0;  // when the connection was taken in (/players)
    std::array<Role, 5> roles{};
    WarningBudget warnings;
    // One bucket per packet id, by the rules in server.packet_rules.
    std::array<RateLimit, RATED_PACKET_IDS> packet_rates{};
    RateLimit packets_in;      // all packets together (run/connection.h)
    uint8_t rate_limited = 0;  // a packet of this connection was dropped by its rate limit
    uint64_t last_world_update_ns = 0;
    uint64_t last_periodic_ns = 0;
    uint64_t spam_window_start_ns = 0, last_chat_ns = 0;
    uint8_t spam_count = 0;
    uint8_t admin_muted = 0;
    // Block changes queued while the player loads the map; each transfer
    // starts the queue afresh.
    std::deque<PendingBlock> pending_blocks;
};

// What a world reset keeps, so that every player rejoins the new map with its
// roles: where it is in the join sequence, and its staff permissions. A new
// connection and a departure clear it.
struct PlayerStanding {
    uint32_t state = STATE_LEFT;
    uint64_t permissions = 0;
};

// The player's part in the current match: every reset (a new connection, a
// departure, a world reset) starts it afresh, and the join sequence fills it
// again. The position and orientation come from the reset's arguments.
struct PlayerMatch {
    std::deque<MapChunk> map_chunks;
    // Set in state 1 from the moment the map is taken until its compression is done.
    std::shared_ptr<MapTransferJob> map_job;
    uint64_t map_transfer_started_ns = 0;  // when the map was announced (the metrics)
    std::string name;                      // at most 16 characters
    std::string client_os;                 // at most 254 characters
    char client_id = ' ';
    int32_t client_version_minor = 0, client_version_major = 0, client_version_revision = 0;
    uint32_t team = TEAM_SPECTATOR;
    uint32_t kills = 0, deaths = 0;
    uint8_t has_intel = 0;
    uint8_t can_kill = 1;
    uint8_t can_team_kill = 0;
    uint8_t can_build = 1;
    uint8_t muted = 0;
    uint8_t invisible = 0;
    uint8_t welcomed = 0;
    uint8_t periodic_index = 0;
    uint8_t reported_to_master = 0;
    int32_t hp = 100;
    uint8_t grenades = 3;
    uint8_t blocks = 50;
    Vector3f position;
    Vector3f eye;
    Vector3f velocity;
    Vector3f strafe{0, 1, 0}, height{0, 0, 1}, forward{1, 0, 0};
    float last_climb = 0.0f;
    uint16_t ups = 60;
    uint8_t input_byte = 0;
    uint8_t up = 0, down = 0, left = 0, right = 0, jump = 0, crouch = 0, sneak = 0, sprint = 0;
    uint8_t primary_fire = 0, secondary_fire = 0;
    uint8_t reloading = 0;
    uint8_t reload_cancelled = 0;
    int64_t last_capture_time = 0, last_restock_time = 0;
    uint64_t last_melee_ns = 0, last_grenade_ns = 0, last_shot_ns = 0, last_base_check_ns = 0;
    uint64_t last_spade_hit_ns = 0, last_build_ns = 0, last_spade_dig_ns = 0;
};

// What the player carries and does within one life: chosen at the join
// request, set up by each spawn and changed as the life goes on. No reset
// touches it; the next spawn sets it up again.
struct PlayerLife {
    uint32_t weapon = 0;
    uint32_t tool = 0;
    Color color{0, 0, 0};
    uint32_t clip_size = 0, reserve_size = 0;
    uint8_t reserve_ammo = 0, clip_ammo = 0;
    uint8_t hits_allowed = 0;
    uint8_t alive = 0;
    int64_t death_time = 0;
    uint8_t respawn_delay = 0;
    uint64_t reload_start_ns = 0;
    uint64_t last_gun_dig_ns = 0;
    uint64_t spade_secondary_ns = 0;
    Vector3f line_start;
    Vector3f last_shot_forward;
    uint8_t airborne = 0, wade = 0;
};

// Grenades in flight outlive their thrower's departure (the record is kept,
// out of the table, until they are gone) but not a new connection or a world
// reset.
struct PlayerGrenades {
    std::vector<Grenade> live_grenades;
};

struct Player : PlayerConnection, PlayerStanding, PlayerMatch, PlayerLife, PlayerGrenades {
    // What the log calls a record before its client gives a name; a reset
    // clears it, and a new connection sets it again.
    Player() { name = "Limbo"; }

    bool in_game() const { return state >= STATE_SPAWNING && state <= STATE_READY; }
    bool in_game_or_joining() const { return state >= STATE_GAME_STATE_SENT && state <= STATE_READY; }
    bool is_staff() const { return (permissions & 0x1e) != 0; }
};

// The address as the log shows it: "a.b.c.d", or "a.b.c.d/p" with a prefix.
std::string address_text(const Player& player);
