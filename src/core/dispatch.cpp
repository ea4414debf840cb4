/*
 * Fills the server's handler array, indexed by packet id, from a constant list of id and function
 * pairs. An id without a row keeps a null entry, which marks it as one the server does not take.
 */
#include "core/dispatch.h"

#include <utility>

#include "game/chat.h"
#include "game/combat.h"
#include "game/position.h"
#include "game/teams.h"
#include "game/weapons.h"
#include "protocol/packets.h"
#include "world/building.h"

namespace {

// The 17 client packets the server takes; any other id is unknown.
constexpr std::pair<uint8_t, PacketHandler> PACKET_TABLE[] = {
    {pkt::ID_POSITION_DATA, on_position_data},
    {pkt::ID_ORIENTATION_DATA, on_orientation_data},
    {pkt::ID_INPUT_DATA, on_input_data},
    {pkt::ID_WEAPON_INPUT, on_weapon_input},
    {pkt::ID_HIT_PACKET, on_hit},
    {pkt::ID_GRENADE_PACKET, on_grenade},
    {pkt::ID_SET_TOOL, on_set_tool},
    {pkt::ID_SET_COLOR, on_set_color},
    {pkt::ID_EXISTING_PLAYER, on_join_request},
    {pkt::ID_SHORT_PLAYER_DATA, on_short_player_data},
    {pkt::ID_BLOCK_ACTION, handle_block_action},
    {pkt::ID_BLOCK_LINE, handle_block_line},
    {pkt::ID_CHAT_MESSAGE, on_chat_message},
    {pkt::ID_WEAPON_RELOAD, on_weapon_reload},
    {pkt::ID_CHANGE_TEAM, on_change_team},
    {pkt::ID_CHANGE_WEAPON, on_change_weapon},
    {pkt::ID_VERSION_RESPONSE, on_version_response},
};
// Counts rows, not distinct ids: a repeated id would still pass, and its later row would win in
// the copy below.
static_assert(std::size(PACKET_TABLE) == 17);

}  // namespace

void build_packet_handlers(Server& server) {
    // Clearing comes first, so a repeated call leaves no stale handler behind.
    server.packet_handlers.fill(nullptr);
    for (auto& [id, handler] : PACKET_TABLE) server.packet_handlers[id] = handler;
}
