// The emit points of the game event stream (events/game_event.h): one call
// in the rule that makes each event. Each checks for listeners inline and
// builds nothing without one. The "before" calls return true when the
// change goes ahead, and write a listener's changes back into their
// changeable arguments.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "core/server.h"
#include "core/types.h"

namespace event_detail {
bool connect(Server& server, uint8_t id, const std::array<uint8_t, 4>& ip, std::string& reason);
bool join(Server& server, const Player& player, uint32_t& team, std::string& reason);
void spawn(Server& server, const Player& player);
void leave(Server& server, const Player& player);
bool chat(Server& server, const Player& player, uint8_t type, std::string& text);
bool hit(Server& server, const Player& shooter, const Player& target, uint8_t hit_type, int32_t& damage);
bool blast(Server& server, const Player& thrower, const Player& victim, Vector3f at, int32_t& damage);
void kill(Server& server, const Player& killer, const Player& victim, uint8_t kill_type);
bool build(Server& server, const Player& player, Vector3i cell, uint32_t color);
bool destroy(Server& server, const Player& player, Vector3i cell, uint8_t action);
bool line(Server& server, const Player& player, Vector3i start, Vector3i end, uint32_t color, size_t cells);
void grenade_throw(Server& server, const Player& player, Vector3f position, Vector3f velocity, float fuse);
void grenade_explode(Server& server, const Player& player, Vector3f at);
bool intel_pickup(Server& server, const Player& player, uint8_t intel_team);
bool team_change(Server& server, const Player& player, uint32_t from, std::string& reason);
void intel_drop(Server& server, const Player& player, uint8_t intel_team, Vector3f at);
void intel_capture(Server& server, const Player& player, uint8_t intel_team, bool winning);
void match_end(Server& server, int32_t winner);
void map_start(Server& server);
void tick(Server& server);
void blocks_changed(Server& server, const Player* actor, BlockCause cause);
}  // namespace event_detail

// A client is about to get a record with this id; false: refuse it (reason says why).
inline bool emit_connect(Server& server, uint8_t id, const std::array<uint8_t, 4>& ip, std::string& reason) {
    return server.events.empty() || event_detail::connect(server, id, ip, reason);
}
// A join request about to be granted; the team may come back changed.
inline bool emit_join(Server& server, const Player& player, uint32_t& team, std::string& reason) {
    return server.events.empty() || event_detail::join(server, player, team, reason);
}
inline void emit_spawn(Server& server, const Player& player) {
    if (!server.events.empty()) event_detail::spawn(server, player);
}
inline void emit_leave(Server& server, const Player& player) {
    if (!server.events.empty()) event_detail::leave(server, player);
}
// A chat line about to be relayed; the text may come back changed.
inline bool emit_chat(Server& server, const Player& player, uint8_t type, std::string& text) {
    return server.events.empty() || event_detail::chat(server, player, type, text);
}
// A hit about to be applied; the damage may come back changed. False also
// when a listener left shooter or target dead.
inline bool emit_hit(Server& server, const Player& shooter, const Player& target, uint8_t hit_type, int32_t& damage) {
    return server.events.empty() || event_detail::hit(server, shooter, target, hit_type, damage);
}
inline bool emit_blast(Server& server, const Player& thrower, const Player& victim, Vector3f at, int32_t& damage) {
    return server.events.empty() || event_detail::blast(server, thrower, victim, at, damage);
}
inline void emit_kill(Server& server, const Player& killer, const Player& victim, uint8_t kill_type) {
    if (!server.events.empty()) event_detail::kill(server, killer, victim, kill_type);
}
inline bool emit_build(Server& server, const Player& player, Vector3i cell, uint32_t color) {
    return server.events.empty() || event_detail::build(server, player, cell, color);
}
inline bool emit_destroy(Server& server, const Player& player, Vector3i cell, uint8_t action) {
    return server.events.empty() || event_detail::destroy(server, player, cell, action);
}
inline bool emit_line(Server& server, const Player& player, Vector3i start, Vector3i end, uint32_t color,
                      size_t cells) {
    return server.events.empty() || event_detail::line(server, player, start, end, color, cells);
}
inline void emit_grenade_throw(Server& server, const Player& player, Vector3f position, Vector3f velocity, float fuse) {
    if (!server.events.empty()) event_detail::grenade_throw(server, player, position, velocity, fuse);
}
inline void emit_grenade_explode(Server& server, const Player& player, Vector3f at) {
    if (!server.events.empty()) event_detail::grenade_explode(server, player, at);
}
// A pickup about to happen; false: a listener left the intel where it lies.
inline bool emit_intel_pickup(Server& server, const Player& player, uint8_t intel_team) {
    return server.events.empty() || event_detail::intel_pickup(server, player, intel_team);
}
// A team change about to happen (player.team is the team asked for); false:
// refuse it (reason says why).
inline bool emit_team_change(Server& server, const Player& player, uint32_t from, std::string& reason) {
    return server.events.empty() || event_detail::team_change(server, player, from, reason);
}
inline void emit_intel_drop(Server& server, const Player& player, uint8_t intel_team, Vector3f at) {
    if (!server.events.empty()) event_detail::intel_drop(server, player, intel_team, at);
}
inline void emit_intel_capture(Server& server, const Player& player, uint8_t intel_team, bool winning) {
    if (!server.events.empty()) event_detail::intel_capture(server, player, intel_team, winning);
}
// The match is over; a listener may set server.match.next_map.
inline void emit_match_end(Server& server, int32_t winner) {
    if (!server.events.empty()) event_detail::match_end(server, winner);
}
inline void emit_map_start(Server& server) {
    if (!server.events.empty()) event_detail::map_start(server);
}
inline void emit_tick(Server& server) {
    if (!server.events.empty()) event_detail::tick(server);
}
// Hands the cell changes the match map kept since the last call to the
// stream, charged to the actor (null: nobody), and empties the batch. Called
// after each rule that changes the world, and once at the end of every pass.
inline void emit_blocks_changed(Server& server, const Player* actor, BlockCause cause) {
    if (!server.match.map.cell_changes.empty()) event_detail::blocks_changed(server, actor, cause);
}
