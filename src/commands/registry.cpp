/*
 * Holds the built-in commands as a compile-time table and turns it into the lookup structures kept
 * in the server. Each row gives a name, whether the arguments are split, the roles allowed, the
 * handler and the help text; several names can share one handler, as the ban variants do. The
 * build stops if the row count or the form of a name is off. At run time the rows are copied into
 * server.commands, the dynamic commands are added after them, and server.command_list gets
 * pointers to those copies, sorted at the end.
 */
#include "commands/registry.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "bans/ban_commands.h"
#include "commands/admin.h"
#include "commands/dynamic.h"
#include "commands/info.h"
#include "commands/players.h"
#include "commands/roles.h"
#include "commands/settings_reload.h"
#include "core/server.h"
#include "journal/grief_commands.h"
#include "master/client.h"

namespace {

// Second field of a row. A handler that reads call.argc and call.argv, as cmd_login does, needs
// SPLIT.
constexpr bool SPLIT = true;
constexpr bool RAW = false;

// The order here is the order the registry is filled in; /help sorts its own.
constexpr Command COMMAND_TABLE[] = {
    {"/admin", RAW, MASK_EVERYONE, cmd_admin, "Sends a message to all online admins."},
    {"/adminmute", SPLIT, MASK_GUARD_UP, cmd_adminmute, "Mutes or unmutes player from /admin usage"},
    {"/ban", RAW, MASK_GUARD_UP, cmd_ban, "Puts specified IP into ban list"},
    {"/banrange", RAW, MASK_GUARD_UP, cmd_banrange, "Bans specified IP range"},
    {"/client", SPLIT, MASK_EVERYONE, cmd_client, "Shows players client info"},
    {"/clin", SPLIT, MASK_EVERYONE, cmd_client, "Shows players client info"},
    {"/dban", RAW, MASK_GUARD_UP, cmd_ban, "Bans specified player for a day"},
    {"/hban", RAW, MASK_GUARD_UP, cmd_ban, "Bans specified player for 6 hours"},
    {"/griefcheck", RAW, MASK_GUARD_UP, cmd_griefcheck, "Shows what a player built and destroyed lately"},
    {"/help", RAW, MASK_EVERYONE, cmd_help, "Shows commands and their description"},
    {"/intel", RAW, MASK_EVERYONE, cmd_intel, "Shows info about intel"},
    {"/inv", RAW, MASK_GUARD_UP, cmd_inv, "Makes you go invisible"},
    {"/kick", SPLIT, MASK_GUARD_UP, cmd_kick, "Kicks specified player from the server"},
    {"/kill", SPLIT, MASK_EVERYONE, cmd_kill, "Kills player who sent it or player specified in argument"},
    {"/login", SPLIT, MASK_EVERYONE, cmd_login, "Login command. First argument is a role. Second password"},
    {"/logout", RAW, MASK_ANY_ROLE, cmd_logout, "Logs out logged in player"},
    {"/master", RAW, MASK_MODERATOR_UP, cmd_master, "Toggles master connection"},
    {"/mban", RAW, MASK_GUARD_UP, cmd_ban, "Bans specified player for a month"},
    {"/mute", SPLIT, MASK_GUARD_UP, cmd_mute, "Mutes or unmutes specified player"},
    {"/pban", RAW, MASK_GUARD_UP, cmd_ban, "Permanently bans a specified player"},
    {"/players", RAW, MASK_ADMIN_UP, cmd_players, "Lists connected players with address, ping and time"},
    {"/pm", RAW, MASK_EVERYONE, cmd_pm, "Private message to specified player"},
    {"/ratio", SPLIT, MASK_EVERYONE, cmd_ratio, "Shows yours or requested player ratio"},
    {"/reloadconfig", RAW, MASK_ADMIN_UP, cmd_reloadconfig, "Reloads the settings file"},
    {"/reset", RAW, MASK_ADMIN_UP, cmd_reset, "Resets server and loads next map"},
    // A rollback touches everyone's work: moderators and up.
    {"/rollback", RAW, MASK_MODERATOR_UP, cmd_rollback, "Puts back every change of the last minutes"},
    {"/say", RAW, MASK_GUARD_UP, cmd_say, "Send message to everyone as the server"},
    {"/server", RAW, MASK_EVERYONE, cmd_server, "Shows info about the server"},
    {"/tb", SPLIT, MASK_GUARD_UP, cmd_tb, "Toggles ability to build for everyone or specified player"},
    {"/tk", SPLIT, MASK_GUARD_UP, cmd_tk, "Toggles ability to kill for everyone or specified player"},
    {"/tp", SPLIT, MASK_ADMIN_UP, cmd_tp, "Teleports specified player to another specified player"},
    {"/tpc", SPLIT, MASK_ADMIN_UP, cmd_tpc, "Teleports to specified cordinates"},
    {"/ttk", SPLIT, MASK_GUARD_UP, cmd_ttk, "Toggles ability to team kill for everyone or specified player"},
    {"/unban", RAW, MASK_GUARD_UP, cmd_unban, "Unbans specified IP"},
    {"/unbanrange", RAW, MASK_GUARD_UP, cmd_unbanrange, "Unbans specified IP range"},
    {"/undo", RAW, MASK_GUARD_UP, cmd_undo, "Puts back what a player changed lately"},
    {"/undoban", RAW, MASK_GUARD_UP, cmd_undoban, "Reverts the last ban"},
    {"/ups", SPLIT, MASK_EVERYONE, cmd_ups, "Sets UPS of player to requested ammount. Range: 1-300"},
    {"/wban", RAW, MASK_GUARD_UP, cmd_ban, "Bans specified player for a week"},
};
// Adding or removing a row means changing this number too, so a row lost by accident stops the
// build.
static_assert(std::size(COMMAND_TABLE) == 39);

// Runs only at compile time, through the static_assert below; one bad row makes the whole result
// false.
constexpr bool names_fit() {
    for (const Command& c : COMMAND_TABLE) {
        size_t n = std::char_traits<char>::length(c.name);
        // The shortest name accepted is the slash and one more character, such as "/x"; the
        // longest has 29 characters, slash included.
        if (n < 2 || n > 29 || c.name[0] != '/') return false;
        // Starts at 1 because the slash at index 0 has just been checked.
        for (size_t i = 1; i < n; ++i)
            if (c.name[i] >= 'A' && c.name[i] <= 'Z') return false;
        if (std::char_traits<char>::length(c.description) > 1023) return false;
    }
    return true;
}
// The parser lower-cases the word it looks up, so a name with a capital or
// without its "/" could never be found.
static_assert(names_fit());

}  // namespace

// The span views the static table, so it stays valid for as long as the process runs.
std::span<const Command> command_table() { return COMMAND_TABLE; }

// The list points into the map, so both are emptied together: a pointer kept from an earlier build
// would dangle once the map is cleared.
void build_command_registry(Server& server, std::span<const Command> table) {
    server.commands.clear();
    server.command_list.clear();
    for (const Command& entry : table) {
        // The first entry with a name wins. Were a table to hold "/kick" twice, the second
        // try_emplace would change nothing and return added as false, so the list would get no
        // second pointer.
        auto [at, added] = server.commands.try_emplace(entry.name, entry);
        // Points at the copy inside the map, not at the table row, so a caller's own table array
        // need not outlive this call. The map must not move its entries afterwards.
        if (added) server.command_list.push_back(&at->second);
    }
    // The dynamic part, when there is one, stays in the registry.
    for (const auto& [name, command] : server.dynamic_commands) {
        // Coming after the table, a dynamic command cannot replace a built-in one of the same
        // name; it is left out of both structures.
        auto [at, added] = server.commands.try_emplace(name, dynamic_entry(command));
        if (added) server.command_list.push_back(&at->second);
    }
    // Both loops append in their own order, so sorting has to wait until the last pointer is in.
    sort_command_list(server);
}
