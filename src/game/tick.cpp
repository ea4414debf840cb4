#include "game/tick.h"

#include <algorithm>
#include <string>

#include "core/server.h"
#include "events/emit.h"
#include "game/intel.h"
#include "game/position.h"
#include "game/weapons.h"
#include "log/messages.h"
#include "protocol/packets.h"
#include "protocol/send.h"
#include "world/world.h"

namespace {

constexpr uint64_t NS_PER_MINUTE = 60ull * 1'000'000'000ull;

// Sends the periodic texts when the current delay has run out, and moves on
// to the next delay. A delay of 0 is due in every pass while it is current.
void periodic_messages(Server& server, Player& player, uint64_t now) {
    const size_t delays = server.config.periodic_delays.size();
    const uint64_t delay = uint64_t(server.config.periodic_delays[player.periodic_index % delays]) * NS_PER_MINUTE;
    if (now - player.last_periodic_ns < delay) return;
    player.last_periodic_ns = now;
    for (const std::string& text : server.config.periodic_messages)
        send_server_message(server, player, "%s", text.c_str());
    player.periodic_index = uint8_t((player.periodic_index + 1) % delays);
}

// The team at the score limit, or the one a listener named when it ended
// the match; -1 for none.
int32_t match_winner(const Server& server) {
    if (server.match.end_requested) return *server.match.end_requested;
    for (int32_t team = 0; team < 2; ++team)
        if (server.match.team_score[size_t(team)] >= server.match.score_limit) return team;
    return -1;
}

// A team reached the score limit: everyone still connected loads the next
// map through the join sequence.
WorldResetOutcome end_match(Server& server) {
    emit_match_end(server, match_winner(server));
    server.players.for_each([](Player& p) {
        if (p.state != STATE_LEFT) p.state = STATE_CONNECTED;
    });
    return world_reset(server, server.players_max, true);
}

// The work of a player in the game (states 5 to 7).
WorldResetOutcome in_game_tick(Server& server, Player& player, uint64_t now) {
    weapon_step(server, player, now);
    periodic_messages(server, player, now);
    if (player.state == STATE_READY && intel_and_base_check(server, player, now)) return end_match(server);
    return WorldResetOutcome::Ready;
}

// A player waiting for its join request (state 4) has the map as it was
// serialised; the changes made since reach it in order, each drawn in the
// acting player's colour of the moment and followed by that player's colour
// of now, so the client keeps showing the right one.
void replay_pending_blocks(Server& server, Player& player) {
    while (!player.pending_blocks.empty()) {
        const PendingBlock change = player.pending_blocks.front();
        player.pending_blocks.pop_front();
        Player* actor = server.players.get(change.player_id);
        if (!actor) continue;  // the acting player is gone: there is no one to draw it for
        send_color_to(server, *actor, player, rgb_to_color(change.color));
        if (server.connected_count != 0) {
            if (change.kind == PENDING_LINE) {
                pkt::BlockLine line;
                line.player_id = actor->id;
                line.start = {change.x1, change.y1, change.z1};
                line.end = {change.x2, change.y2, change.z2};
                send_to(server, player, line);
            } else {
                pkt::BlockAction action;
                action.player_id = actor->id;
                action.action = change.kind;
                action.cell = {change.x1, change.y1, change.z1};
                send_to(server, player, action);
            }
        }
        send_color_to(server, *actor, player, actor->color);
    }
}

}  // namespace

WorldResetOutcome game_tick(Server& server) {
    const uint64_t now = server.now_ns();
    WorldResetOutcome outcome = WorldResetOutcome::Ready;
    server.players.for_each([&](Player& player) {
        // After a world reset the others are back in state 1, so the rest of
        // the walk finds no work.
        if (player.in_game()) {
            const WorldResetOutcome reset = in_game_tick(server, player, now);
            if (reset != WorldResetOutcome::Ready) outcome = reset;
        } else if (player.state == STATE_GAME_STATE_SENT) {
            replay_pending_blocks(server, player);
        }
    });
    // A listener of the event stream asked to end the match.
    if (server.match.end_requested && outcome == WorldResetOutcome::Ready) return end_match(server);
    return outcome;
}

uint64_t game_tick_next_due_ns(Server& server, uint64_t now) {
    uint64_t due = UINT64_MAX;
    const size_t delays = server.config.periodic_delays.size();
    server.players.for_each([&](Player& player) {
        if (!player.in_game()) return;
        due = std::min(due, weapon_next_due_ns(player, now));
        if (player.state == STATE_READY) due = std::min(due, intel_next_check_ns(player, now));
        // A delay of 0 sends in every pass; it sets no time of its own.
        const uint64_t delay =
            delays ? uint64_t(server.config.periodic_delays[player.periodic_index % delays]) * NS_PER_MINUTE : 0;
        if (delay != 0)
            due = std::min(due, now - player.last_periodic_ns >= delay ? now : player.last_periodic_ns + delay);
    });
    return due;
}
