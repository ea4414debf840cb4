#include "commands/admin.h"

#include <cstdlib>
#include <optional>

#include "commands/player_ref.h"
#include "core/command.h"
#include "core/server.h"
#include "game/combat.h"
#include "game/position.h"
#include "log/log.h"
#include "log/messages.h"
#include "protocol/packets.h"
#include "protocol/player_packets.h"
#include "protocol/send.h"
#include "world/world.h"

namespace {

constexpr const char* NO_ID = "You did not enter ID or entered incorrect argument";
constexpr const char* KICK_USAGE = "Usage: /kick #ID (the player's number, as in /kick #3)";
constexpr const char* NO_PLAYER = "ID not in range or player doesnt exist";
constexpr const char* BAD_ARGUMENTS = "Incorrect amount of arguments or wrong argument type";
constexpr uint8_t COMMAND_RESPAWN_DELAY = 5;
// From the point a teleport names down to where the player's position sits.
constexpr float TELEPORT_OFFSET_XY = 0.5f;
constexpr float TELEPORT_OFFSET_Z = 2.36f;

void console_only_info() { send_console_reply("You cannot use this command from console"); }

// /tb and /tk flip only the two values a flag should hold; anything else is left alone.
bool flip_strict(uint8_t& flag) {
    if (flag > 1) return false;
    flag = flag ? 0 : 1;
    return true;
}

// The other toggles treat every non-zero value as on.
void flip(uint8_t& flag) { flag = flag ? 0 : 1; }

// The player named by argv[1] of a one-argument command, after the replies
// /kick, /mute and /adminmute share (no_id answers a missing or malformed
// reference). Null when the command stops here.
Player* single_target(Server& server, CommandCall& call, const char* no_id = NO_ID) {
    const std::optional<uint8_t> id = call.argc == 2 ? parse_player_reference(call.argv[1]) : std::nullopt;
    if (!id) {
        send_reply(server, call.player, call.from_console, "%s", no_id);
        return nullptr;
    }
    Player* target = find_player(server, *id);
    if (!target) {
        send_reply(server, call.player, call.from_console, "%s", NO_PLAYER);
        return nullptr;
    }
    return target->in_game() ? target : nullptr;
}

// Kills issued by /kill: the victim is its own killer, as in a suicide.
void command_kill(Server& server, Player& victim) {
    kill_player(server, victim, victim, KILL_WEAPON, COMMAND_RESPAWN_DELAY, false);
}

// Only a player that is alive can be killed; the others are left alone.
bool killable(const Player& p) { return p.in_game() && p.team != TEAM_SPECTATOR && p.alive && p.hp > 0; }

// 0 <= coordinate < size on every axis; a NaN fails every comparison.
bool inside_map(const Map& map, Vector3f p) {
    return p.x >= 0.0f && p.x < float(map.size_x) && p.y >= 0.0f && p.y < float(map.size_y) && p.z >= 0.0f &&
           p.z < float(map.size_z);
}

void teleport(Server& server, Player& player, Vector3f to) {
    player.position = Vector3f{to.x - TELEPORT_OFFSET_XY, to.y - TELEPORT_OFFSET_XY, to.z - TELEPORT_OFFSET_Z};
    send_position(server, player, player.position);
}

// A coordinate argument: the text must begin with a number; the rest is ignored.
std::optional<float> parse_coordinate(const std::string& text) {
    const char* start = text.c_str();
    char* end = nullptr;
    const float value = std::strtof(start, &end);
    if (end == start) return std::nullopt;
    return value;
}

}  // namespace

void cmd_kick(Server& server, CommandCall& call) {
    Player* target = single_target(server, call, KICK_USAGE);
    if (!target) return;
    server.transport->disconnect(target->peer, REASON_KICKED);
    broadcast_server_message(server, call.from_console, "Player %s (#%hhu) has been kicked", target->name.c_str(),
                             target->id);
}

void cmd_mute(Server& server, CommandCall& call) {
    Player* target = single_target(server, call);
    if (!target) return;
    if (target->muted) {
        target->muted = 0;
        broadcast_server_message(server, call.from_console, "%s has been unmuted", target->name.c_str());
    } else {
        target->muted = 1;
        broadcast_server_message(server, call.from_console, "%s has been muted", target->name.c_str());
    }
}

void cmd_adminmute(Server& server, CommandCall& call) {
    Player* target = single_target(server, call);
    if (!target) return;
    if (target->admin_muted) {
        target->admin_muted = 0;
        send_reply(server, call.player, call.from_console, "%s has been admin unmuted", target->name.c_str());
    } else {
        target->admin_muted = 1;
        send_reply(server, call.player, call.from_console, "%s has been admin muted", target->name.c_str());
    }
}

namespace {

// /tb and /tk: the server-wide switch without an argument, else one player's.
// what is "Building" or "Killing".
void toggle_command(Server& server, CommandCall& call, uint8_t Match::*global, uint8_t Player::*own, const char* what) {
    if (call.argc == 1) {
        uint8_t& flag = server.match.*global;
        if (!flip_strict(flag)) return;
        broadcast_server_message(server, call.from_console, "%s has been %s", what, flag ? "enabled" : "disabled");
        return;
    }
    const std::optional<uint8_t> id = parse_player_reference(call.argv[1]);
    if (!id) return;
    Player* target = find_player(server, *id);
    if (!target) {
        send_reply(server, call.player, call.from_console, "%s", NO_PLAYER);
        return;
    }
    if (!target->in_game()) return;
    uint8_t& flag = target->*own;
    if (!flip_strict(flag)) return;
    broadcast_server_message(server, call.from_console, "%s has been %s for %s", what, flag ? "enabled" : "disabled",
                             target->name.c_str());
}

}  // namespace

void cmd_tb(Server& server, CommandCall& call) {
    toggle_command(server, call, &Match::global_build_allowed, &Player::can_build, "Building");
}

void cmd_tk(Server& server, CommandCall& call) {
    toggle_command(server, call, &Match::global_kill_allowed, &Player::can_kill, "Killing");
}

void cmd_ttk(Server& server, CommandCall& call) {
    const std::optional<uint8_t> id = call.argc == 2 ? parse_player_reference(call.argv[1]) : std::nullopt;
    if (!id) return;
    Player* target = find_player(server, *id);
    if (!target || !target->in_game()) {
        send_reply(server, call.player, call.from_console, "%s", NO_PLAYER);
        return;
    }
    flip(target->can_team_kill);
    broadcast_server_message(server, call.from_console, "Team killing has been %s for %s",
                             target->can_team_kill ? "enabled" : "disabled", target->name.c_str());
}

void cmd_kill(Server& server, CommandCall& call) {
    if (call.argc == 1) {
        if (call.from_console) {
            send_console_reply("You cannot use this command without arguments from console");
        } else if (call.player) {
            command_kill(server, *call.player);
        }
        return;
    }
    if (!call.from_console && !(call.player && call.player->is_staff())) {
        send_reply(server, call.player, call.from_console, "You have no permission to use this command.");
        return;
    }
    if (call.argv[1] == "all") {
        int count = 0;
        server.players.for_each([&](Player& p) {
            if (!killable(p)) return;
            command_kill(server, p);
            count++;
        });
        send_reply(server, call.player, call.from_console, "Killed %i players.", count);
        return;
    }
    // Each reference in turn; the first bad one stops the rest.
    for (int i = 1; i < call.argc; ++i) {
        const std::string& arg = call.argv[size_t(i)];
        const std::optional<uint8_t> id = parse_player_reference(arg);
        if (!id || *id > server.players_max) {
            send_reply(server, call.player, call.from_console, "Invalid player \"%s\"!", arg.c_str());
            return;
        }
        Player* target = find_player(server, *id);
        if (!target) {
            send_reply(server, call.player, call.from_console, "Player %hhu does not exist or is already dead", *id);
            return;
        }
        if (!killable(*target)) continue;
        command_kill(server, *target);
        send_reply(server, call.player, call.from_console, "Killing player #%i...", int(*id));
    }
}

void cmd_inv(Server& server, CommandCall& call) {
    if (call.from_console) {
        console_only_info();
        return;
    }
    if (!call.player) return;
    Player& self = *call.player;
    if (!self.invisible) {
        self.invisible = 1;
        self.can_kill = 0;
        // Shown dying to the others; nothing is booked and the state stays.
        if (self.alive) kill_player(server, self, self, KILL_WEAPON, 0, true);
        send_reply(server, call.player, call.from_console, "You are now invisible");
    } else {
        self.invisible = 0;
        self.can_kill = 1;
        // A dead caller is shown again by its own respawn; showing it now
        // would put a living figure where it fell.
        if (self.alive && server.connected_count != 0)
            broadcast(server, Group::InGame, create_player_packet(self), &self);
        send_reply(server, call.player, call.from_console, "You are no longer invisible");
    }
}

void cmd_say(Server& server, CommandCall& call) {
    if (call.argc != 2) {
        send_reply(server, call.player, call.from_console, "Invalid message");
        return;
    }
    const std::string& text = call.argv[1];
    server.players.for_each([&](Player& p) {
        if (p.in_game()) send_server_message(server, p, "%s", text.c_str());
    });
}

void cmd_tp(Server& server, CommandCall& call) {
    if (call.from_console) {
        console_only_info();
        return;
    }
    std::optional<uint8_t> moved_id, dest_id;
    if (call.argc == 3) {
        moved_id = parse_player_reference(call.argv[1]);
        dest_id = parse_player_reference(call.argv[2]);
    }
    if (!moved_id || !dest_id) {
        send_reply(server, call.player, call.from_console, "%s", BAD_ARGUMENTS);
        return;
    }
    Player* moved = find_player(server, *moved_id);
    Player* dest = find_player(server, *dest_id);
    if (!moved || !dest) {
        send_reply(server, call.player, call.from_console, "%s", NO_PLAYER);
        return;
    }
    if (!inside_map(server.match.map, dest->position)) {
        send_reply(server, call.player, call.from_console, "Player %hhu is at invalid position", dest->id);
        return;
    }
    teleport(server, *moved, dest->position);
}

void cmd_tpc(Server& server, CommandCall& call) {
    if (call.from_console) {
        console_only_info();
        return;
    }
    if (!call.player) return;
    std::optional<float> x, y, z;
    if (call.argc == 4) {
        x = parse_coordinate(call.argv[1]);
        y = parse_coordinate(call.argv[2]);
        z = parse_coordinate(call.argv[3]);
    }
    if (!x || !y || !z) {
        send_reply(server, call.player, call.from_console, "%s", BAD_ARGUMENTS);
        return;
    }
    const Vector3f to{*x, *y, *z};
    if (!inside_map(server.match.map, to)) {
        send_reply(server, call.player, call.from_console, "Invalid position");
        return;
    }
    teleport(server, *call.player, to);
}

void cmd_reset(Server& server, CommandCall&) {
    // Everyone connected starts the join sequence again and so receives the
    // new map; the compressed map is shared by all of them.
    server.players.for_each([](Player& p) {
        if (p.state != STATE_LEFT) p.state = STATE_CONNECTED;
    });
    // A failure stops the loop; one that must end the process leaves its
    // status in fatal_status for the roof.
    (void)world_reset(server, server.players_max, true);
}
