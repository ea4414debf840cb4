// The stream of game events: one record per kind, each made at the one place
// in the server where the game's rules produce it. Rooms that come later (the
// scripts, a journal, a recorder, a status page) read this stream instead of
// reaching into one another's state. Players are named by id, never by
// pointer, so a listener can keep what it reads.
//
// The "before" events carry a decision: a listener may refuse, drop or cancel
// them, or change the fields marked as changeable; the emitter then acts on
// what the record holds when every listener has seen it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "core/types.h"
#include "world/map.h"

// A client connects; its record does not exist yet. May be refused.
struct ConnectEvent {
    uint8_t player_id = 0;  // the id it will have
    std::array<uint8_t, 4> ip{};
    bool refused = false;
    std::string reason;  // logged when refused
};

// A player asks to join a team. The team may be changed (0, 1 or 255), or
// the join refused, which disconnects the player after telling it why.
struct JoinEvent {
    uint8_t player_id = 0;
    std::string name;
    uint32_t team = TEAM_SPECTATOR;  // changeable
    bool refused = false;
    std::string reason;
};

struct SpawnEvent {
    uint8_t player_id = 0;
    Vector3f position;
};

// Before the record is reset: every field of the player is still readable.
struct LeaveEvent {
    uint8_t player_id = 0;
};

// A chat line about to be relayed (commands never are). The text may be
// changed or the line dropped.
struct ChatEvent {
    uint8_t player_id = 0;
    uint8_t chat_type = 0;  // 0 everyone, 1 team
    std::string text;       // changeable
    bool dropped = false;
};

// A hit a shooter reported, after every check passed. The damage may be
// changed (100 or more kills) or the hit cancelled.
struct HitEvent {
    uint8_t shooter_id = 0, target_id = 0;
    uint8_t hit_type = 0;  // 0 torso, 1 head, 2 arms, 3 legs, 4 melee
    int32_t damage = 0;    // changeable; 100 for a hit that kills at once
    bool cancelled = false;
};

// A grenade blast about to hurt one player: the damage may be changed or the
// harm cancelled.
struct BlastEvent {
    uint8_t thrower_id = 0, victim_id = 0;
    int32_t damage = 0;  // changeable
    Vector3f position;
    bool cancelled = false;
};

// A death that was booked.
struct KillEvent {
    uint8_t killer_id = 0, victim_id = 0;
    uint8_t kill_type = 0;  // KillType of game/combat.h
};

// A block about to be placed; may be cancelled.
struct BuildEvent {
    uint8_t player_id = 0;
    Vector3i cell;
    uint32_t color = 0;  // 0xRRGGBB
    bool cancelled = false;
};

// A block about to be taken by a spade hit or weapon fire (action 1), or a
// spade dig of the column z - 1 .. z + 1 (action 2); may be cancelled.
struct DestroyEvent {
    uint8_t player_id = 0;
    Vector3i cell;
    uint8_t action = 1;
    bool cancelled = false;
};

// A line of blocks about to be placed; may be cancelled.
struct LineEvent {
    uint8_t player_id = 0;
    Vector3i start, end;
    uint32_t color = 0;
    uint32_t cells = 0;
    bool cancelled = false;
};

struct GrenadeThrowEvent {
    uint8_t player_id = 0;
    Vector3f position, velocity;
    float fuse = 0.0f;
};

struct GrenadeExplodeEvent {
    uint8_t player_id = 0;
    Vector3f position;
};

// A player about to take the enemy intel; may be cancelled, which leaves it
// lying where it is.
struct IntelPickupEvent {
    uint8_t player_id = 0;
    uint8_t intel_team = 0;  // whose intel
    bool cancelled = false;
};

struct IntelDropEvent {
    uint8_t player_id = 0;
    uint8_t intel_team = 0;
    Vector3f position;
};

struct IntelCaptureEvent {
    uint8_t player_id = 0;
    uint8_t intel_team = 0;
    bool winning = false;
};

// The match is over and the next map is about to load. A listener may name
// the next map: an entry of the settings' map list.
struct MatchEndEvent {
    int32_t winner = -1;   // 0 or 1, or -1 when no team won (an ended match)
    std::string next_map;  // changeable; empty: the usual random pick
};

struct MapStartEvent {
    std::string map_name;
    std::string mode;
};

// One game step (the physics step, about 60 a second).
struct TickEvent {
    uint64_t now_ns = 0;
    float delta_s = 0.0f;
};

// A player in the game asks to change team (0, 1 or 255). The team counts
// already hold it on the team asked for. May be refused: the player is told
// the reason and stays where it was.
struct TeamChangeEvent {
    uint8_t player_id = 0;
    uint32_t from = TEAM_SPECTATOR;
    uint32_t team = TEAM_SPECTATOR;
    bool refused = false;
    std::string reason;
};

// What made a batch of cell changes.
enum class BlockCause : uint8_t {
    None,  // left over at the end of a pass: no rule claimed it
    Build,
    Destroy,  // a spade hit or a gun shot
    Dig,      // a spade dig
    Line,
    Grenade,
    Server,  // a script's or a command's set_block_for_all / clear_block_for_all
    Undo,    // /undo and /rollback putting cells back
};

// Cells of the match map that changed, after the change: each with its
// state before and after and whether it fell by the floating rule. A fall
// is charged to whoever made the removal it followed. player_id is
// NO_BLOCK_ACTOR when no player made it; departed says the actor is a record
// that has left the table already (a grenade of a player who has gone),
// whose id a newcomer may hold. The span lives only while the event is handled.
constexpr uint8_t NO_BLOCK_ACTOR = 0xFF;
struct BlocksChangedEvent {
    uint8_t player_id = NO_BLOCK_ACTOR;
    bool departed = false;
    BlockCause cause = BlockCause::None;
    std::span<const CellChange> changes;
};

using GameEvent = std::variant<ConnectEvent, JoinEvent, SpawnEvent, LeaveEvent, ChatEvent, HitEvent, BlastEvent,
                               KillEvent, BuildEvent, DestroyEvent, LineEvent, GrenadeThrowEvent, GrenadeExplodeEvent,
                               IntelPickupEvent, IntelDropEvent, IntelCaptureEvent, MatchEndEvent, MapStartEvent,
                               TickEvent, TeamChangeEvent, BlocksChangedEvent>;

constexpr size_t GAME_EVENT_KINDS = std::variant_size_v<GameEvent>;
