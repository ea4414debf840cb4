// Every packet layout of the game protocol, declared once. Offsets follow from
// the field order: byte 0 is the id, the fields follow with no padding.
// Layouts that both sides send (PositionData, GrenadePacket, ...) are shared.
#pragma once

#include <array>
#include <cstdint>

#include "protocol/codec.h"

namespace pkt {

// packet_bytes() writes the value as byte 0. It names a layout only together with the direction: 5
// is a HitPacket from a client but a SetHealth from the server, and 9 is a JoinRequest one way and
// an ExistingPlayer the other.
enum Id : uint8_t {
    ID_POSITION_DATA = 0,
    ID_ORIENTATION_DATA = 1,
    ID_WORLD_UPDATE = 2,
    ID_INPUT_DATA = 3,
    ID_WEAPON_INPUT = 4,
    ID_HIT_PACKET = 5,
    ID_SET_HEALTH = 5,
    ID_GRENADE_PACKET = 6,
    ID_SET_TOOL = 7,
    ID_SET_COLOR = 8,
    ID_EXISTING_PLAYER = 9,
    ID_SHORT_PLAYER_DATA = 10,
    ID_MOVE_OBJECT = 11,
    ID_CREATE_PLAYER = 12,
    ID_BLOCK_ACTION = 13,
    ID_BLOCK_LINE = 14,
    ID_STATE_DATA = 15,
    ID_KILL_ACTION = 16,
    ID_CHAT_MESSAGE = 17,
    ID_MAP_START = 18,
    ID_MAP_CHUNK = 19,
    ID_PLAYER_LEFT = 20,
    ID_INTEL_CAPTURE = 23,
    ID_INTEL_PICKUP = 24,
    ID_INTEL_DROP = 25,
    ID_RESTOCK = 26,
    ID_WEAPON_RELOAD = 28,
    ID_CHANGE_TEAM = 29,
    ID_CHANGE_WEAPON = 30,
    ID_VERSION_REQUEST = 33,
    ID_VERSION_RESPONSE = 34,
};

// ---- Both directions -------------------------------------------------------

struct PositionData {  // 13
    static constexpr uint8_t id = ID_POSITION_DATA;
    static constexpr bool reliable = true;
    Vector3f position;
    // This list, not the member declarations, decides what goes on the wire and in which order. A
    // member left out of it is neither read, written nor counted by packet_size(). Here the id
    // byte and three 4-byte floats give 13.
    PACKET_FIELDS(position)
};

struct OrientationData {  // 13, client to server
    static constexpr uint8_t id = ID_ORIENTATION_DATA;
    static constexpr bool reliable = true;
    Vector3f forward;
    PACKET_FIELDS(forward)
};

struct InputData {  // 3
    static constexpr uint8_t id = ID_INPUT_DATA;
    static constexpr bool reliable = true;
    uint8_t player_id = 0;
    // All eight keys share one byte, so a packet carries their full state and not a change: up,
    // jump and sprint together are 1 + 16 + 128 = 145.
    uint8_t keys = 0;  // bit 0 up, 1 down, 2 left, 3 right, 4 jump, 5 crouch, 6 sneak, 7 sprint
    PACKET_FIELDS(player_id, keys)
};

struct WeaponInput {  // 3
    static constexpr uint8_t id = ID_WEAPON_INPUT;
    static constexpr bool reliable = true;
    uint8_t player_id = 0;
    uint8_t fire = 0;  // bit 0 primary, bit 1 secondary
    PACKET_FIELDS(player_id, fire)
};

// The sum is 1 + 1 + 4 + 12 + 12 = 30 bytes. With no padding the fuse starts at byte 2, so a
// packet can't be read by laying this struct over it.
struct GrenadePacket {  // 30
    static constexpr uint8_t id = ID_GRENADE_PACKET;
    static constexpr bool reliable = true;
    uint8_t player_id = 0;
    float fuse = 0.0f;
    Vector3f position;
    Vector3f velocity;
    PACKET_FIELDS(player_id, fuse, position, velocity)
};

struct SetTool {  // 3
    static constexpr uint8_t id = ID_SET_TOOL;
    static constexpr bool reliable = true;
    uint8_t player_id = 0;
    uint8_t tool = 0;
    PACKET_FIELDS(player_id, tool)
};

struct SetColor {  // 5
    static constexpr uint8_t id = ID_SET_COLOR;
    static constexpr bool reliable = true;
    uint8_t player_id = 0;
    Color color{};  // blue, green, red
    PACKET_FIELDS(player_id, color)
};

struct BlockAction {  // 15
    static constexpr uint8_t id = ID_BLOCK_ACTION;
    static constexpr bool reliable = true;
    uint8_t player_id = 0;
    uint8_t action = 0;
    Vector3i cell;
    PACKET_FIELDS(player_id, action, cell)
};

struct BlockLine {  // 26
    static constexpr uint8_t id = ID_BLOCK_LINE;
    static constexpr bool reliable = true;
    uint8_t player_id = 0;
    Vector3i start;
    Vector3i end;
    PACKET_FIELDS(player_id, start, end)
};

// Player chat both ways, and the server's system text (chat type 2, with the
// marker byte 255 in front of the text for "o" clients).
struct ChatMessage {  // 3 + text
    static constexpr uint8_t id = ID_CHAT_MESSAGE;
    static constexpr bool reliable = true;
    uint8_t player_id = 0;
    uint8_t chat_type = 0;  // 0 global, 1 team, 2 system
    // Has to stay the last field: a Tail takes all bytes left, so a field listed after it would
    // find none. No length is sent; a packet of 8 bytes holds 8 - 3 = 5 bytes of text.
    Tail text;
    PACKET_FIELDS(player_id, chat_type, text)
};

struct WeaponReload {  // 4
    static constexpr uint8_t id = ID_WEAPON_RELOAD;
    static constexpr bool reliable = true;
    uint8_t player_id = 0;
    uint8_t clip = 0;
    uint8_t reserve = 0;
    PACKET_FIELDS(player_id, clip, reserve)
};

// ---- Client to server --------------------------------------------------------

struct HitPacket {  // 3
    static constexpr uint8_t id = ID_HIT_PACKET;
    static constexpr bool reliable = true;
    // Names the player hit. No field carries the sender's own id, so check_sent_id() has nothing
    // to compare in this layout.
    uint8_t target_id = 0;
    uint8_t hit_type = 0;  // 0 torso, 1 head, 2 arms, 3 legs, 4 melee
    PACKET_FIELDS(target_id, hit_type)
};

// ExistingPlayer as a client sends it: the join request.
struct JoinRequest {  // 12 + name
    static constexpr uint8_t id = ID_EXISTING_PLAYER;
    static constexpr bool reliable = true;
    uint8_t player_id = 0;  // not read by the server
    uint8_t team = 0;
    uint8_t weapon = 0;
    uint8_t tool = 0;
    uint32_t kills = 0;
    Color color{};  // not read by the server
    // Takes whatever follows the first 12 bytes, so it can be longer than 16 characters. Copied
    // into the Name16 of another layout, such a name goes out cut to its first 16.
    Tail name;
    PACKET_FIELDS(player_id, team, weapon, tool, kills, color, name)
};

struct ShortPlayerData {  // 4
    static constexpr uint8_t id = ID_SHORT_PLAYER_DATA;
    static constexpr bool reliable = true;
    uint8_t player_id = 0;
    uint8_t team = 0;
    uint8_t weapon = 0;
    PACKET_FIELDS(player_id, team, weapon)
};

struct ChangeTeam {  // 3
    static constexpr uint8_t id = ID_CHANGE_TEAM;
    static constexpr bool reliable = true;
    uint8_t player_id = 0;
    uint8_t team = 0;
    PACKET_FIELDS(player_id, team)
};

struct ChangeWeapon {  // 3
    static constexpr uint8_t id = ID_CHANGE_WEAPON;
    static constexpr bool reliable = true;
    uint8_t player_id = 0;
    uint8_t weapon = 0;
    PACKET_FIELDS(player_id, weapon)
};

struct VersionResponse {  // 5 + text
    static constexpr uint8_t id = ID_VERSION_RESPONSE;
    static constexpr bool reliable = true;
    uint8_t client_id = 0;
    uint8_t major = 0;
    uint8_t minor = 0;
    uint8_t revision = 0;
    Tail os;
    PACKET_FIELDS(client_id, major, minor, revision, os)
};

// ---- Server to client --------------------------------------------------------

struct WorldEntry {
    // Without an id constant packet_bytes() can't build an entry alone. The field list makes it
    // Visitable, so the reader, writer and sizer descend into it from the array in WorldUpdate.
    Vector3f position;
    Vector3f forward{1, 0, 0};
    PACKET_FIELDS(position, forward)
};

struct WorldUpdate {  // 769, unreliable
    static constexpr uint8_t id = ID_WORLD_UPDATE;
    // An update holds the whole table and no differences, so a lost one needs no resend: a later
    // one replaces it.
    static constexpr bool reliable = false;
    // Entries carry no player id, so the index alone tells them apart and unused ones must be sent
    // too. At 24 bytes each, entry 5 starts at byte 1 + 5 * 24 = 121.
    std::array<WorldEntry, 32> entries{};
    PACKET_FIELDS(entries)
};

struct SetHealth {  // 15
    static constexpr uint8_t id = ID_SET_HEALTH;
    static constexpr bool reliable = true;
    uint8_t hp = 0;
    uint8_t kind = 0;  // 0 no attacker, 1 from a player
    Vector3f source;
    PACKET_FIELDS(hp, kind, source)
};

struct ExistingPlayer {  // 28
    static constexpr uint8_t id = ID_EXISTING_PLAYER;
    static constexpr bool reliable = true;
    uint8_t player_id = 0;
    uint8_t team = 0;
    uint8_t weapon = 0;
    uint8_t tool = 0;
    uint32_t kills = 0;
    Color color{};
    // Fixed at 16 bytes, which makes the packet 12 + 16 = 28 long: "abc" goes out as three letters
    // and 13 zero bytes.
    Name16 name;
    PACKET_FIELDS(player_id, team, weapon, tool, kills, color, name)
};

struct MoveObject {  // 15
    static constexpr uint8_t id = ID_MOVE_OBJECT;
    static constexpr bool reliable = true;
    uint8_t object_id = 0;
    uint8_t team = 0;
    Vector3f position;
    PACKET_FIELDS(object_id, team, position)
};

struct CreatePlayer {  // 32
    static constexpr uint8_t id = ID_CREATE_PLAYER;
    static constexpr bool reliable = true;
    uint8_t player_id = 0;
    // The weapon comes before the team here, the reverse of ExistingPlayer and ShortPlayerData.
    // Both are single bytes, so swapping them would leave the size at 32 and show up only as wrong
    // values.
    uint8_t weapon = 0;
    uint8_t team = 0;
    Vector3f position;
    Name16 name;
    PACKET_FIELDS(player_id, weapon, team, position, name)
};

struct StateData {  // 104
    static constexpr uint8_t id = ID_STATE_DATA;
    static constexpr bool reliable = true;
    uint8_t player_id = 0;
    Color fog_color{};
    Color team1_color{};
    Color team2_color{};
    std::array<uint8_t, 10> team1_name{};
    std::array<uint8_t, 10> team2_name{};
    uint8_t game_mode = 0;
    uint8_t team1_score = 0;
    uint8_t team2_score = 0;
    uint8_t score_limit = 0;
    uint8_t intel_flags = 0;
    // Raw bytes, because two forms share the field. Both fill 12 bytes (three 4-byte coordinates,
    // or 1 + 11), so intel2 stays at byte 48 and base1 at byte 60 in either case.
    std::array<uint8_t, 12> intel1{};  // position, or holder id and 11 bytes of 0xFF
    std::array<uint8_t, 12> intel2{};
    Vector3f base1;
    Vector3f base2;
    // Zero bytes that bring the layout from 84 to 104. They are written and counted like any
    // field, so dropping them would shorten the packet.
    std::array<uint8_t, 20> padding{};
    PACKET_FIELDS(player_id, fog_color, team1_color, team2_color, team1_name, team2_name, game_mode, team1_score,
                  team2_score, score_limit, intel_flags, intel1, intel2, base1, base2, padding)
};

struct KillAction {  // 5
    static constexpr uint8_t id = ID_KILL_ACTION;
    static constexpr bool reliable = true;
    uint8_t victim_id = 0;
    uint8_t killer_id = 0;
    uint8_t kill_type = 0;
    uint8_t respawn_delay = 0;
    PACKET_FIELDS(victim_id, killer_id, kill_type, respawn_delay)
};

struct MapStart {  // 5
    static constexpr uint8_t id = ID_MAP_START;
    static constexpr bool reliable = true;
    uint32_t size = 0;
    PACKET_FIELDS(size)
};

struct MapChunkPacket {  // 1 + chunk
    static constexpr uint8_t id = ID_MAP_CHUNK;
    static constexpr bool reliable = true;
    // A chunk carries no offset or number, so its place in the map data follows from the order of
    // the packets alone; they must be sent in sequence.
    Tail data;
    PACKET_FIELDS(data)
};

struct PlayerLeft {  // 2
    static constexpr uint8_t id = ID_PLAYER_LEFT;
    static constexpr bool reliable = true;
    uint8_t player_id = 0;
    PACKET_FIELDS(player_id)
};

struct IntelCapture {  // 3
    static constexpr uint8_t id = ID_INTEL_CAPTURE;
    static constexpr bool reliable = true;
    uint8_t player_id = 0;
    uint8_t winning = 0;
    PACKET_FIELDS(player_id, winning)
};

struct IntelPickup {  // 2
    static constexpr uint8_t id = ID_INTEL_PICKUP;
    static constexpr bool reliable = true;
    uint8_t player_id = 0;
    PACKET_FIELDS(player_id)
};

struct IntelDrop {  // 14
    static constexpr uint8_t id = ID_INTEL_DROP;
    static constexpr bool reliable = true;
    uint8_t player_id = 0;
    Vector3f position;
    PACKET_FIELDS(player_id, position)
};

struct Restock {  // 2
    static constexpr uint8_t id = ID_RESTOCK;
    static constexpr bool reliable = true;
    uint8_t player_id = 0;
    PACKET_FIELDS(player_id)
};

struct VersionRequest {  // 1
    static constexpr uint8_t id = ID_VERSION_REQUEST;
    static constexpr bool reliable = true;
    // With an empty list __VA_OPT__ drops the comma and visit_all() gets no fields, which leaves a
    // packet of just the id byte.
    PACKET_FIELDS()
};

// ---- Server to master server -----------------------------------------------
// No id byte: built with build_message(), read from position 0.

// Sent once the connection is up; 12 bytes plus the three text lengths.
struct MasterRegistration {
    // There is no id constant beside it, so build_packet() would not compile for this type;
    // build_message() needs only this flag.
    static constexpr bool reliable = true;
    uint8_t slots = 32;
    uint16_t port = 0;  // the game port
    // Three texts can follow one another because each ends in a zero byte, where a Tail would
    // swallow the fields behind it. Lengths of 6, 3 and 5 give 1 + 2 + 7 + 4 + 6 + 6 = 26 bytes.
    ZeroText server_name;
    ZeroText game_mode;
    ZeroText map_name;
    std::array<uint8_t, 6> reserved{};
    PACKET_FIELDS(slots, port, server_name, game_mode, map_name, reserved)
};

// The number of players in the game, whenever it changes.
struct MasterPlayerCount {  // 1
    static constexpr bool reliable = true;
    uint8_t players = 0;
    PACKET_FIELDS(players)
};

}  // namespace pkt
