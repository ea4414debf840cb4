#include "run/dispatch.h"

#include "game/chat.h"
#include "game/combat.h"
#include "game/position.h"
#include "game/teams.h"
#include "game/weapons.h"
#include "protocol/packets.h"
#include "world/building.h"

namespace {

struct PacketRow {
    uint8_t id;
    PacketHandler handler;
    // Per player: what passes at once, and per second after that. Every
    // packet that is relayed to others or changes what they see is limited
    // far above what play needs (a human presses at most some 15 keys a
    // second; the game's own timing rules allow 2 grenades, 10 digs and 2
    // builds a second), and far below what made the server relay hundreds of
    // thousands of packets a second for one client. The burst also covers a
    // second or two of packets that arrive together after a network stall.
    RateRule rate;
};

constexpr RateRule UNLIMITED{};

// The 17 client packets the server takes; any other id is unknown.
constexpr PacketRow PACKET_TABLE[] = {
    // Answered to the sender alone, or only kept for the world updates.
    {pkt::ID_POSITION_DATA, on_position_data, UNLIMITED},
    {pkt::ID_ORIENTATION_DATA, on_orientation_data, UNLIMITED},
    // Relayed: a key or button changes state.
    {pkt::ID_INPUT_DATA, on_input_data, {80, 40}},
    {pkt::ID_WEAPON_INPUT, on_weapon_input, {80, 40}},
    // Bounded by the weapons' own hit allowance; a shotgun volley at a crowd
    // is a few dozen reports at once.
    {pkt::ID_HIT_PACKET, on_hit, {100, 100}},
    {pkt::ID_GRENADE_PACKET, on_grenade, {8, 4}},
    // A wheel turned fast, or a colour picked with a held key.
    {pkt::ID_SET_TOOL, on_set_tool, {40, 20}},
    {pkt::ID_SET_COLOR, on_set_color, {40, 20}},
    // Once per map or team choice; each one relays object moves and a spawn.
    {pkt::ID_EXISTING_PLAYER, on_join_request, {4, 1}},
    {pkt::ID_SHORT_PLAYER_DATA, on_short_player_data, {4, 1}},
    {pkt::ID_BLOCK_ACTION, handle_block_action, {40, 20}},
    {pkt::ID_BLOCK_LINE, handle_block_line, {10, 5}},
    // Chat has its own pace and spam rules.
    {pkt::ID_CHAT_MESSAGE, on_chat_message, UNLIMITED},
    {pkt::ID_WEAPON_RELOAD, on_weapon_reload, {8, 4}},
    {pkt::ID_CHANGE_TEAM, on_change_team, {4, 1}},
    {pkt::ID_CHANGE_WEAPON, on_change_weapon, {4, 1}},
    // Sent once, in answer to the server's request.
    {pkt::ID_VERSION_RESPONSE, on_version_response, UNLIMITED},
};
static_assert(std::size(PACKET_TABLE) == 17);

constexpr bool ids_are_rated() {
    for (const PacketRow& row : PACKET_TABLE)
        if (row.id >= RATED_PACKET_IDS) return false;
    return true;
}
static_assert(ids_are_rated(), "every client packet id needs its bucket");

}  // namespace

void build_packet_handlers(Server& server) {
    server.packet_handlers.fill(nullptr);
    server.packet_rules.fill(UNLIMITED);
    for (const PacketRow& row : PACKET_TABLE) {
        server.packet_handlers[row.id] = row.handler;
        server.packet_rules[row.id] = row.rate;
    }
}
