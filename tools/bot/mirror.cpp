#include "mirror.h"

#include "physics/motion.h"

namespace {

constexpr auto STEP_AFTER = std::chrono::nanoseconds(16'666'665);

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

void MovementMirror::orientation(Vector3f forward) { apply_orientation(p_, forward); }

// The server takes the keys of a ready player only: none before the first spawn.
void MovementMirror::keys(uint8_t keys) {
    if (p_.state == STATE_READY) apply_input_keys(p_, keys);
}

void MovementMirror::step(const SharedWorld& world, Time now) {
    if (!alive_ || now - last_step_ <= STEP_AFTER) return;
    StepTime time;
    time.delta_time = std::chrono::duration<float>(now - last_step_).count();
    time.time_since_start = std::chrono::duration<float>(now - spawned_).count();
    // The fall damage is the server's to deal; it tells the bot of it.
    walk_player(world.map(), p_, time);
    last_step_ = now;
}
