/*
 * Builds the record for each game event, sends it through the server's bus and turns what the
 * listeners left in it into an answer for the rule that asked. The shared path is emitted(), which
 * returns the record once the bus is done with it. Functions returning bool run before the change,
 * and false tells the caller not to make it. The void ones ignore the returned record, except
 * match_end, which takes the next map from it. blocks_changed also empties the match map's list of
 * cell changes.
 */
#include "events/emit.h"

#include <utility>
#include <vector>

#include "events/event_bus.h"

namespace {

// Emits the record and hands it back as the listeners left it.
template <class E>
E emitted(Server& server, E record) {
    GameEvent event(std::in_place_type<E>, std::move(record));
    server.events.emit(server, event);
    // Listeners get the whole variant by reference, so they must leave the same kind of record in
    // it: std::get throws if it holds another.
    return std::get<E>(std::move(event));
}

// A chat line as a listener may leave it: one line, within what a chat packet carries.
constexpr size_t CHAT_TEXT_MAX = 2047;

}  // namespace

namespace event_detail {

bool connect(Server& server, uint8_t id, const std::array<uint8_t, 4>& ip, std::string& reason) {
    const ConnectEvent e = emitted(server, ConnectEvent{.player_id = id, .ip = ip, .reason = {}});
    // The caller's reason is written only on a refusal and otherwise keeps what it held.
    if (e.refused) reason = e.reason;
    return !e.refused;
}

bool join(Server& server, const Player& player, uint32_t& team, std::string& reason) {
    const JoinEvent e =
        emitted(server, JoinEvent{.player_id = player.id, .name = player.name, .team = team, .reason = {}});
    if (e.refused) {
        reason = e.reason;
        return false;
    }
    // Reached only when the join is granted; after a refusal the caller's team is unchanged.
    team = e.team;
    return true;
}

void spawn(Server& server, const Player& player) {
    emitted(server, SpawnEvent{.player_id = player.id, .position = player.position});
}

void leave(Server& server, const Player& player) { emitted(server, LeaveEvent{.player_id = player.id}); }

bool chat(Server& server, const Player& player, uint8_t type, std::string& text) {
    ChatEvent e = emitted(server, ChatEvent{.player_id = player.id, .chat_type = type, .text = text});
    if (e.dropped) return false;
    text = std::move(e.text);
    // Cuts at the first NUL, so "hi\0there" becomes "hi". Without one, find gives npos and substr
    // keeps the whole text.
    text = text.substr(0, text.find('\0'));
    // Counted in bytes, after the NUL cut: 3000 bytes come out as 2047.
    if (text.size() > CHAT_TEXT_MAX) text.resize(CHAT_TEXT_MAX);
    return true;
}

bool hit(Server& server, const Player& shooter, const Player& target, uint8_t hit_type, int32_t& damage) {
    const HitEvent e = emitted(
        server, HitEvent{.shooter_id = shooter.id, .target_id = target.id, .hit_type = hit_type, .damage = damage});
    // The players are references to live records, so alive is read again here: a listener may have
    // killed either one while handling the event. On false the caller's damage stays as it was.
    if (e.cancelled || !shooter.alive || !target.alive) return false;
    damage = e.damage;
    return true;
}

bool blast(Server& server, const Player& thrower, const Player& victim, Vector3f at, int32_t& damage) {
    const BlastEvent e =
        emitted(server, BlastEvent{.thrower_id = thrower.id, .victim_id = victim.id, .damage = damage, .position = at});
    // Only the victim is checked again, by state; the thrower may be dead by the time the grenade
    // goes off.
    if (e.cancelled || victim.state != STATE_READY) return false;
    damage = e.damage;
    return true;
}

void kill(Server& server, const Player& killer, const Player& victim, uint8_t kill_type) {
    emitted(server, KillEvent{.killer_id = killer.id, .victim_id = victim.id, .kill_type = kill_type});
}

bool build(Server& server, const Player& player, Vector3i cell, uint32_t color) {
    // Only the cancel flag is read back; a cell or color that a listener alters in the record has
    // no effect.
    return !emitted(server, BuildEvent{.player_id = player.id, .cell = cell, .color = color}).cancelled;
}

bool destroy(Server& server, const Player& player, Vector3i cell, uint8_t action) {
    return !emitted(server, DestroyEvent{.player_id = player.id, .cell = cell, .action = action}).cancelled;
}

bool line(Server& server, const Player& player, Vector3i start, Vector3i end, uint32_t color, size_t cells) {
    return !emitted(
                server,
                LineEvent{.player_id = player.id, .start = start, .end = end, .color = color, .cells = uint32_t(cells)})
                .cancelled;
}

void grenade_throw(Server& server, const Player& player, Vector3f position, Vector3f velocity, float fuse) {
    emitted(server,
            GrenadeThrowEvent{.player_id = player.id, .position = position, .velocity = velocity, .fuse = fuse});
}

void grenade_explode(Server& server, const Player& player, Vector3f at) {
    emitted(server, GrenadeExplodeEvent{.player_id = player.id, .position = at});
}

bool intel_pickup(Server& server, const Player& player, uint8_t intel_team) {
    return !emitted(server, IntelPickupEvent{.player_id = player.id, .intel_team = intel_team}).cancelled;
}

bool team_change(Server& server, const Player& player, uint32_t from, std::string& reason) {
    // player.team already holds the team asked for, so the old one has to come in as from. The
    // record's team is not read back: a listener can refuse the change but not redirect it.
    const TeamChangeEvent e =
        emitted(server, TeamChangeEvent{.player_id = player.id, .from = from, .team = player.team, .reason = {}});
    if (e.refused) reason = e.reason;
    return !e.refused;
}

void intel_drop(Server& server, const Player& player, uint8_t intel_team, Vector3f at) {
    emitted(server, IntelDropEvent{.player_id = player.id, .intel_team = intel_team, .position = at});
}

void intel_capture(Server& server, const Player& player, uint8_t intel_team, bool winning) {
    emitted(server, IntelCaptureEvent{.player_id = player.id, .intel_team = intel_team, .winning = winning});
}

void match_end(Server& server, int32_t winner) {
    const MatchEndEvent e = emitted(server, MatchEndEvent{.winner = winner, .next_map = {}});
    if (e.next_map.empty()) return;
    const auto& maps = server.config.map_list;
    // The name is turned into an index into the map list. A name that is not listed leaves
    // next_map alone, and of equal entries the last one wins: "a" in {a, b, a} gives 2.
    for (size_t i = 0; i < maps.size(); ++i)
        if (maps[i] == e.next_map) server.match.next_map = i;
}

void map_start(Server& server) {
    emitted(server, MapStartEvent{.map_name = server.match.map_name, .mode = server.match.game_mode_name});
}

void tick(Server& server) { emitted(server, TickEvent{.now_ns = server.now_ns(), .delta_s = server.delta_time}); }

void blocks_changed(Server& server, const Player* actor, BlockCause cause) {
    // Taken out first: nothing a listener does may add to the batch it reads.
    std::vector<CellChange> batch;
    // The record's span points into this local batch. Changes a listener makes go to the map's now
    // empty list, where they wait for a later call and cannot reallocate the storage being read.
    batch.swap(server.match.map.cell_changes);
    // Without listeners the batch is still thrown away, which keeps the map's list from growing
    // without end.
    if (!server.events.empty()) {
        // departed compares records, not ids: if player 5 left and a newcomer now holds id 5, the
        // table returns another pointer and the event says 5 with departed true. A null actor
        // gives NO_BLOCK_ACTOR and false.
        BlocksChangedEvent e{.player_id = actor ? actor->id : NO_BLOCK_ACTOR,
                             .departed = actor && server.players.get(actor->id) != actor,
                             .cause = cause,
                             .changes = batch};
        emitted(server, e);
    }
    // clear() keeps the capacity, which is what the swap below hands back. It must come before
    // that swap, or the old changes would be reported again.
    batch.clear();
    // The storage goes back for the next batch, unless changes came meanwhile.
    if (server.match.map.cell_changes.empty()) server.match.map.cell_changes.swap(batch);
}

}  // namespace event_detail
