// A bot's own player as the server simulates it: the same record, the same
// rules for the orientation and key reports the bot sends, and the same
// movement step (physics/motion.h), so the positions the bot reports are
// those the server expects and are not corrected.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/player.h"
#include "world.h"

class MovementMirror {
  public:
    using Time = std::chrono::steady_clock::time_point;

    // The spawn as the server does it: at the given point, at rest, keys
    // released, looking nowhere until the first orientation report.
    void spawn(uint8_t id, Vector3f position, Time now);
    void kill() { alive_ = false; }
    bool alive() const { return alive_; }

    // What the bot reported, applied as the server applies it.
    void orientation(Vector3f forward);
    void keys(uint8_t keys);
    void tool(uint8_t tool) { p_.tool = tool; }
    void secondary_fire(bool held) { p_.secondary_fire = held; }
    // The server put the player back here.
    void correct(Vector3f position) { p_.position = position; }

    // Runs the movement step when one is due, on the server's schedule: more
    // than 1/60 s since the last one, with the time actually passed.
    void step(const SharedWorld& world, Time now);

    Vector3f position() const { return p_.position; }
    Vector3f velocity() const { return p_.velocity; }
    Vector3f forward() const { return p_.forward; }
    bool sprinting() const { return p_.sprint != 0; }
    uint8_t held_keys() const { return p_.input_byte; }

  private:
    Player p_;
    bool alive_ = false;
    Time last_step_{}, spawned_{};
};
