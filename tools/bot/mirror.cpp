#include "mirror.h"

#include "game/position.h"
#include "physics/movement.h"
#include "protocol/codec.h"
#include "protocol/packets.h"

namespace {

constexpr auto STEP_AFTER = std::chrono::nanoseconds(16'666'665);

// Runs a server handler on the mirror record with the bytes the bot sent.
template <class P>
void run_handler(void (*handler)(Server&, Player&, Stream&), Server& sim, Player& p, const P& packet) {
    std::vector<uint8_t> bytes = packet_bytes(packet);
    Stream s(bytes.data(), uint32_t(bytes.size()));
    s.read_u8();
    handler(sim, p, s);
}

// The handlers read nothing from the server record but its peer count, which
// stays 0, so one record serves every mirror.
Server& handler_record() {
    static Server sim;
    return sim;
}

}  // namespace

void MovementMirror::spawn(uint8_t id, Vector3f position, Time now) {
    const Vector3f strafe = p_.strafe, height = p_.height;
    p_ = Player();
    p_.id = id;
    p_.state = STATE_READY;
    p_.team = 0;
    p_.tool = 2;
    p_.position = position;
    p_.eye = position;
    // The server sets the view to nothing at a spawn; the side axes stay
    // from the last orientation.
    p_.forward = Vector3f{};
    p_.strafe = strafe;
    p_.height = height;
    alive_ = true;
    last_step_ = now;
    spawned_ = now;
}

void MovementMirror::orientation(Vector3f forward) {
    run_handler(on_orientation_data, handler_record(), p_, pkt::OrientationData{forward});
}

void MovementMirror::keys(uint8_t keys) {
    run_handler(on_input_data, handler_record(), p_, pkt::InputData{p_.id, keys});
}

void MovementMirror::step(SharedWorld& world, Time now) {
    if (!alive_ || now - last_step_ <= STEP_AFTER) return;
    Server& sim = world.sim();
    sim.delta_time = std::chrono::duration<float>(now - last_step_).count();
    sim.time_since_start = std::chrono::duration<float>(now - spawned_).count();
    walk_player(sim, p_);
    last_step_ = now;
}
