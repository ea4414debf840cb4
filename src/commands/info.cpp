/*
 * Handlers for chat and console commands that report on the server and its players, set a player's
 * ups, or pass a message on. run_command_line has checked the permission before it calls one;
 * argv[0] is then the command word and, with argc 2, argv[1] holds the argument. A console call
 * may come without a player, so a handler tests call.player before it reads from it.
 */
#include "commands/info.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "commands/player_ref.h"
#include "core/command.h"
#include "core/server.h"
#include "log/log.h"
#include "log/messages.h"

namespace {

// The build's date and time as the compiler saw them, e.g. "Mar 15 2023 14:43:21".
constexpr const char* VERSION_TEXT = "Beta 2.0 Compiled on " __DATE__ " " __TIME__;

// The limits named here repeat the ones tested in cmd_ups; change both together.
constexpr const char* UPS_FAILED = "Changing UPS failed. Please select value between 1 and 300";

// An id other than 'o' and 'B' falls to the last name, so the result is never null.
const char* client_name(char client_id) {
    switch (client_id) {
        case 'o':
            return "Corvane";
        case 'B':
            return "Ironlath";
        default:
            return "Quillon";
    }
}

void refuse_console() { send_console_reply("You cannot use this command from console"); }

// The text is an argument to "%s", not the format, so a percent sign in it is printed as it
// stands.
void reply(Server& server, const CommandCall& call, const char* text) {
    send_reply(server, call.player, call.from_console, "%s", text);
}

// Deaths count as at least 1 in the division, so it cannot divide by zero: 7 kills and 0 deaths
// give 7.0, 5 and 2 give 2.5.
void send_ratio(Server& server, const CommandCall& call, const Player& of) {
    const float ratio = float(of.kills) / std::max(1.0f, float(of.deaths));
    send_reply(server, call.player, call.from_console, "%s has kill to death ratio of: %f (Kills: %d, Deaths: %d)",
               of.name.c_str(), double(ratio), int(of.kills), int(of.deaths));
}

// "#id", one separator character, then at least one character of message.
struct PrivateMessage {
    uint8_t to;
    std::string text;
};
// For "#12 hi" strtoll stops at index 3, the separator, and the text is "hi"; "#12 " has nothing
// after the separator and fails. A number too long for strtoll comes back as its limit, so the 0
// to 255 test refuses it too.
std::optional<PrivateMessage> parse_private_message(const std::string& argument) {
    if (argument.size() < 2 || argument[0] != '#') return std::nullopt;
    const char* number = argument.c_str() + 1;
    char* stop = nullptr;
    const long long value = std::strtoll(number, &stop, 10);
    if (stop == number || value < 0 || value > 255) return std::nullopt;
    const size_t separator = size_t(stop - argument.c_str());
    if (separator + 1 >= argument.size()) return std::nullopt;
    return PrivateMessage{uint8_t(value), argument.substr(separator + 1)};
}

}  // namespace

void cmd_server(Server& server, CommandCall& call) {
    send_reply(server, call.player, call.from_console, "You are playing on Tessark server. Version %s", VERSION_TEXT);
}

void cmd_help(Server& server, CommandCall& call) {
    const char* heading = "Commands available to you:";
    if (call.from_console) {
        reply(server, call, heading);
        for (const Command* c : server.command_list)
            send_reply(server, nullptr, true, "[Command: %s, Description: %s]", c->name, c->description);
        return;
    }
    if (!call.player) return;
    // The same low eight bits that the parser's permission check uses, so the list shows exactly
    // the commands this player may run.
    const uint64_t roles = call.player->permissions & 0xff;
    for (const Command* c : server.command_list)
        if (c->permissions == 0 || (c->permissions & roles) != 0)
            send_reply(server, call.player, false, "[Command: %s, Description: %s]", c->name, c->description);
    // A player's chat shows the newest line at the bottom, next to the input.
    reply(server, call, heading);
}

void cmd_client(Server& server, CommandCall& call) {
    if (call.argc > 2) {
        reply(server, call, "Too many arguments");
        return;
    }
    uint8_t id = 0;
    // An argument is looked at before the caller, so the console can ask about a player by id;
    // only without one does the caller's own id serve, which the console lacks.
    if (call.argc == 2) {
        std::optional<uint8_t> ref = parse_player_reference(call.argv[1]);
        if (!ref) {
            reply(server, call, "Invalid ID. Wrong format");
            return;
        }
        id = *ref;
    } else if (call.from_console || !call.player) {
        reply(server, call, "No ID given");
        return;
    } else {
        id = call.player->id;
    }
    // An id at or beyond players_max becomes null here, so it gets the same answer as an empty
    // slot or a player not in the game.
    const Player* target = id < server.players_max ? server.players.get(id) : nullptr;
    if (!target || !target->in_game()) {
        reply(server, call, "Invalid ID. Player doesnt exist");
        return;
    }
    send_reply(server, call.player, call.from_console, "Player %s is running %s version %d.%d.%d on %s",
               target->name.c_str(), client_name(target->client_id), target->client_version_major,
               target->client_version_minor, target->client_version_revision, target->client_os.c_str());
}

void cmd_ratio(Server& server, CommandCall& call) {
    // A missing argument and one that does not parse both leave ref empty, and the caller's own
    // ratio is shown.
    std::optional<uint8_t> ref = call.argc == 2 ? parse_player_reference(call.argv[1]) : std::nullopt;
    if (ref) {
        const Player* target = server.players.get(*ref);
        if (!target) {
            reply(server, call, "ID not in range or player doesnt exist");
            return;
        }
        if (!target->in_game()) return;
        send_ratio(server, call, *target);
        return;
    }
    if (call.from_console || !call.player) {
        reply(server, call, "You cannot use this command from console without argument");
        return;
    }
    send_ratio(server, call, *call.player);
}

void cmd_intel(Server& server, CommandCall& call) {
    bool named = false;
    server.players.for_each([&](Player& p) {
        if (p.state == STATE_LEFT || !p.has_intel) return;
        send_reply(server, call.player, call.from_console, "Player %s (#%hhu) has intel", p.name.c_str(), p.id);
        named = true;
    });
    if (named) return;
    // A flag set while no player carries that intel is stale; say so first.
    if (server.match.intel_held[0])
        reply(server, call, "Intel is not being held but intel of team 0 thinks it is");
    else if (server.match.intel_held[1])
        reply(server, call, "Intel is not being held but intel of team 1 thinks it is");
    reply(server, call, "Intel is not being held");
}

void cmd_ups(Server& server, CommandCall& call) {
    if (call.from_console || !call.player) {
        refuse_console();
        return;
    }
    if (call.argc != 2) return;
    const char* text = call.argv[1].c_str();
    char* stop = nullptr;
    // strtod reads the longest number at the front and leaves stop at its end; stop still at text
    // means there was none.
    const double read = std::strtod(text, &stop);
    const float v = float(read);
    // Written so that a NaN ("nan" is a number to strtod) fails as well.
    if (stop == text || !(v >= 1.0f && v <= 300.0f)) {
        reply(server, call, UPS_FAILED);
        return;
    }
    // The range test has to come before this cast, since converting a float that uint16_t cannot
    // hold is undefined. The fraction is cut off: 59.9 is stored as 59.
    call.player->ups = uint16_t(v);
    send_reply(server, call.player, false, "UPS changed to %.2f successfully", double(v));
}

void cmd_pm(Server& server, CommandCall& call) {
    std::optional<PrivateMessage> pm = call.argc == 2 ? parse_private_message(call.argv[1]) : std::nullopt;
    if (!pm) {
        reply(server, call, "No ID or invalid message");
        return;
    }
    Player* to = server.players.get(pm->to);
    if (!to) {
        reply(server, call, "ID not in range or player doesnt exist");
        return;
    }
    if (!to->in_game()) return;
    if (call.from_console || !call.player)
        send_server_message(server, *to, "PM from Console: %s", pm->text.c_str());
    else
        send_server_message(server, *to, "PM from %s: %s", call.player->name.c_str(), pm->text.c_str());
    send_reply(server, call.player, call.from_console, "PM sent to %s", to->name.c_str());
}

void cmd_admin(Server& server, CommandCall& call) {
    if (call.argc < 2) {
        reply(server, call, "Invalid message");
        return;
    }
    // A call without a player counts as console, so call.player is read below only when it is set.
    const bool console = call.from_console || !call.player;
    if (!console && call.player->admin_muted) {
        send_server_message(server, *call.player, "You are not allowed to use this command (Admin muted)");
        return;
    }
    send_staff_message(server, "Staff from %s: %s", console ? "Console" : call.player->name.c_str(),
                       call.argv[1].c_str());
    reply(server, call, "Message sent to all staff members online");
}
