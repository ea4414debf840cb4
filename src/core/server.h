// The central records: one Server for the life of the process, one Player per
// connected client. Every operation receives them explicitly.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/map_cache.h"
#include "core/types.h"
#include "protocol/transport.h"
#include "world/map.h"

struct Server;
struct Player;
class Stream;

// One thrown grenade, owned by its thrower's live_grenades list.
struct Grenade {
    uint8_t active = 0;
    float fuse = 0.0f;
    Vector3f position;
    Vector3f velocity;  // cells per 1/32 s
    uint64_t thrown_ns = 0;
};

// A block change queued for a player that is still loading the map.
struct PendingBlock {
    int32_t x1 = 0, y1 = 0, z1 = 0;
    int32_t x2 = 0, y2 = 0, z2 = 0;
    uint32_t color = 0;
    uint8_t kind = 0;  // action type 0-3, or 10 for a line
    uint8_t player_id = 0;
};

// One compressed map chunk, stored as the complete MapChunk packet so that
// every joining player can share the same bytes.
struct MapChunk {
    OutPacket packet;
    uint32_t length() const { return packet.size() ? uint32_t(packet.size() - 1) : 0; }
};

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
    const std::string* password = nullptr;  // refers to a password field of Server
    uint8_t bit = 0;
};

struct Player {
    std::deque<MapChunk> map_chunks;
    ENetPeer* peer = nullptr;  // owned by the host
    std::vector<Grenade> live_grenades;
    uint64_t permissions = 0;
    std::deque<PendingBlock> pending_blocks;
    uint64_t last_world_update_ns = 0;
    int64_t last_capture_time = 0, last_restock_time = 0;
    int64_t death_time = 0;
    uint64_t last_melee_ns = 0;
    uint64_t last_gun_dig_ns = 0, last_spade_hit_ns = 0, last_build_ns = 0, last_spade_dig_ns = 0;
    uint64_t last_grenade_ns = 0;
    uint64_t last_shot_ns = 0, reload_start_ns = 0;
    uint64_t spam_window_start_ns = 0, last_chat_ns = 0;
    uint64_t spade_secondary_ns = 0;
    uint64_t last_periodic_ns = 0;
    uint64_t last_base_check_ns = 0;
    std::array<Role, 5> roles{};
    uint32_t state = STATE_LEFT;
    uint32_t weapon = 0;
    uint32_t team = TEAM_SPECTATOR;
    uint32_t tool = 0;
    uint32_t clip_size = 0, reserve_size = 0;
    uint32_t kills = 0, deaths = 0;
    int32_t client_version_minor = 0, client_version_major = 0, client_version_revision = 0;
    Color color{0, 0, 0};
    int32_t hp = 100;
    float last_climb = 0.0f;
    std::array<uint8_t, 4> ip{};
    uint8_t ip_prefix = 0;
    Vector3f line_start;
    Vector3f position;
    Vector3f eye;
    Vector3f velocity;
    Vector3f strafe{0, 1, 0}, height{0, 0, 1}, forward{1, 0, 0};
    Vector3f last_shot_forward;
    uint16_t ups = 60;
    char client_id = ' ';
    uint8_t id = 0;
    uint8_t respawn_delay = 0;
    uint8_t grenades = 3;
    uint8_t blocks = 50;
    uint8_t reserve_ammo = 0, clip_ammo = 0;
    uint8_t hits_allowed = 0;
    uint8_t alive = 0;
    uint8_t can_kill = 1;
    uint8_t can_team_kill = 0;
    uint8_t muted = 0;
    uint8_t admin_muted = 0;
    uint8_t can_build = 1;
    uint8_t reported_to_master = 0;
    uint8_t has_intel = 0;
    uint8_t invisible = 0;
    uint8_t welcomed = 0;
    uint8_t reloading = 0;
    uint8_t spam_count = 0;
    uint8_t periodic_index = 0;
    uint8_t input_byte = 0;
    uint8_t up = 0, down = 0, left = 0, right = 0, jump = 0, crouch = 0, sneak = 0, sprint = 0;
    uint8_t primary_fire = 0, secondary_fire = 0;
    uint8_t airborne = 0, wade = 0;
    uint8_t reload_cancelled = 0;
    std::string name = "Limbo";  // at most 16 characters
    std::string client_os;       // at most 254 characters

    bool in_game() const { return state >= STATE_SPAWNING && state <= STATE_READY; }
    bool in_game_or_joining() const { return state >= STATE_GAME_STATE_SENT && state <= STATE_READY; }
    bool is_staff() const { return (permissions & 0x1e) != 0; }
};

using PacketHandler = void (*)(Server&, Player&, Stream&);

struct SpawnBox {
    Vector3f start, end;
};

// The player table: slots indexed by id, walked in ascending id order.
class PlayerTable {
  public:
    Player* get(uint32_t id) { return id < slots_.size() ? slots_[id].get() : nullptr; }
    const Player* get(uint32_t id) const { return id < slots_.size() ? slots_[id].get() : nullptr; }
    Player& insert(std::unique_ptr<Player> p) {
        uint8_t id = p->id;
        slots_[id] = std::move(p);
        return *slots_[id];
    }
    void remove(uint32_t id) {
        if (id < slots_.size()) slots_[id].reset();
    }
    void clear() {
        for (auto& s : slots_) s.reset();
    }
    size_t count() const {
        size_t n = 0;
        for (auto& s : slots_) n += s != nullptr;
        return n;
    }
    // Calls f(Player&) for every record in ascending id order. The record may
    // remove itself from inside f; the walk takes its successor afterwards.
    template <class F>
    void for_each(F&& f) {
        for (auto& s : slots_)
            if (s) f(*s);
    }

  private:
    std::array<std::unique_ptr<Player>, MAX_PLAYERS> slots_{};
};

struct Server {
    std::unique_ptr<Clock> clock = std::make_unique<SystemClock>();
    // Owns the game host in the real program, or a capture in tests.
    std::unique_ptr<Transport> transport;
    PlayerTable players;
    uint8_t players_in_game = 0;
    std::array<uint8_t, 2> team_player_count{};
    uint8_t connected_count = 0;
    uint8_t players_max = 0;
    Color fog_color{};
    std::array<Color, 2> team_color{};
    std::array<std::string, 2> team_name{};  // at most 10 characters each
    uint32_t game_mode = 0;
    std::array<uint8_t, 2> team_score{};
    uint8_t score_limit = 0;
    uint32_t intel_flags = 0;
    std::array<Vector3f, 2> intel_position{};
    std::array<Vector3f, 2> base_position{};
    std::array<uint8_t, 2> intel_holder{};
    std::array<uint8_t, 2> intel_held{};
    std::array<SpawnBox, 2> spawn_box{};
    uint8_t master_enabled = 0;
    int64_t master_last_service = 0;
    std::array<PacketHandler, 256> packet_handlers{};
    float time_since_start = 0.0f;
    float delta_time = 0.0f;
    struct RandomState {
        std::array<uint32_t, 624> state{};
        uint32_t index = 0;
    } rng;
    uint16_t port = 0;
    uint8_t map_count = 0;
    size_t current_map = 0;  // index into map_list
    std::array<Vector3i, 50> line_cells{};
    Map map;
    // Chunks of the last map compression, shared by joining players.
    MapCache map_cache;
    std::vector<std::string> map_list;
    uint64_t loop_time_ns = 0;
    uint64_t last_physics_ns = 0;
    uint64_t start_ns = 0;
    std::vector<std::string> welcome_messages;
    std::vector<std::string> periodic_messages;
    std::array<uint8_t, 5> periodic_delays{};
    uint8_t global_kill_allowed = 1;
    uint8_t global_build_allowed = 1;
    std::string manager_password, admin_password, moderator_password, guard_password, trusted_password;
    std::string map_name;        // at most 19 characters
    std::string server_name;     // at most 30 characters
    std::string game_mode_name;  // "ctf", "tc", "babel" or "arena"
    std::atomic<int> running{0};
    std::mutex lock;
    std::atomic<int> exit_prompt_pending{0};
    // The ban list, relative to the working directory; tests point it elsewhere.
    std::string bans_path = "Bans.json";

    uint64_t now_ns() { return clock->now_ns(); }
    int64_t now_s() { return clock->now_s(); }
};
