#include "game/position.h"

#include <cmath>

#include "core/server.h"
#include "physics/motion.h"
#include "protocol/identity.h"
#include "protocol/packets.h"
#include "protocol/send.h"

namespace {

// A report this far (or farther) from the server's own simulation is answered
// with the server's position.
constexpr float MAX_POSITION_DRIFT = 3.0f;
// Players farther apart than this (horizontally) do not see each other's keys.
constexpr float INPUT_RELAY_RANGE = 132.0f;

bool is_finite(const Vector3f& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

float horizontal_distance(const Vector3f& a, const Vector3f& b) {
    float dx = a.x - b.x, dy = a.y - b.y;
    return std::sqrt(dx * dx + dy * dy);
}

}  // namespace

void send_position(Server& server, Player& player, Vector3f position) {
    pkt::PositionData p;
    p.position = position;
    send_to(server, player, p);
}

void on_position_data(Server& server, Player& player, Stream& stream) {
    Vector3f reported = read_packet<pkt::PositionData>(stream).position;
    bool near = false;
    if (is_finite(reported)) {
        float dx = reported.x - player.position.x;
        float dy = reported.y - player.position.y;
        float dz = reported.z - player.position.z;
        // Only the whole part of the distance counts: 0, 1 or 2 blocks is near.
        // A distance that overflows to infinity is far.
        near = std::sqrt(dx * dx + dy * dy + dz * dz) < MAX_POSITION_DRIFT;
    }
    if (near) {
        player.position = reported;
        return;
    }
    if (server.connected_count != 0) send_position(server, player, player.position);
}

void on_orientation_data(Server&, Player& player, Stream& stream) {
    apply_orientation(player, read_packet<pkt::OrientationData>(stream).forward);
}

void on_input_data(Server& server, Player& player, Stream& stream) {
    auto in = read_packet<pkt::InputData>(stream);
    if (!check_sent_id(server, player, in.player_id, id_word::INPUT)) return;
    if (player.state != STATE_READY) return;

    const uint8_t k = in.keys;
    apply_input_keys(player, k);

    if (server.connected_count == 0) return;
    pkt::InputData out;
    out.player_id = player.id;
    out.keys = k;
    OutPacket packet = build_packet(out);
    tell_sink(server, packet);  // a spectator is sent every player's keys
    server.players.for_each([&](Player& r) {
        if (&r == &player || !r.in_game_or_joining()) return;
        if (player.team == TEAM_SPECTATOR || r.team == TEAM_SPECTATOR ||
            horizontal_distance(player.position, r.position) < INPUT_RELAY_RANGE)
            send_to(server, r, packet);
    });
}

void on_set_color(Server& server, Player& player, Stream& stream) {
    // The three colour bytes come together or not at all.
    bool complete = stream.remaining() >= 4;
    auto in = read_packet<pkt::SetColor>(stream);
    check_sent_id(server, player, in.player_id, id_word::SET_COLOR);
    if (!complete) in.color = {0, 0, 0};
    player.color = in.color;

    pkt::SetColor out;
    out.player_id = player.id;
    out.color = in.color;
    broadcast(server, Group::InGameOrJoining, out, &player);
}

void send_color_to(Server& server, Player& subject, Player& recipient, Color color) {
    if (server.connected_count == 0) return;
    pkt::SetColor set;
    set.player_id = subject.id;
    set.color = color;
    send_to(server, recipient, set);
}
