// The identity check of client packets: the server always acts on the
// sender's own record, and only reports a packet that names another id.
#pragma once

#include <cstdint>

struct Server;
struct Player;

// Words that name each packet in the mismatch warning.
namespace id_word {
inline constexpr const char* INPUT = "Input";
inline constexpr const char* MESSAGE = "message";
inline constexpr const char* WEAPON_INPUT = "weapon input";
inline constexpr const char* WEAPON_RELOAD = "weapon reload";
inline constexpr const char* SET_TOOL = "set tool";
inline constexpr const char* SET_COLOR = "set color";
inline constexpr const char* GRENADE = "grenade";
inline constexpr const char* CHANGE_TEAM = "change team";
inline constexpr const char* CHANGE_WEAPON = "change weapon";
inline constexpr const char* BLOCK_ACTION = "block action";
inline constexpr const char* BLOCK_LINE = "blockline";
}  // namespace id_word

// True when `sent` is the player's own id. Otherwise logs
// "WARNING: Assigned ID: <own> doesnt match sent ID: <sent> in <word> packet"
// (within the player's warning budget, log/client_warnings.h) and returns
// false; whether to go on is the handler's decision.
bool check_sent_id(Server& server, Player& player, uint8_t sent, const char* word);
