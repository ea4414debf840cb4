// Player movement. Every number here is single precision, in the same order
// of operations as the clients use, so that both sides predict the same path.
#include "physics/motion.h"

#include <cmath>

#include "core/player.h"
#include "game/weapon_table.h"
#include "world/map.h"

namespace {

constexpr float JUMP_VELOCITY = -0.36f;
constexpr float DIAGONAL_FACTOR = 0.70710677f;
constexpr float HALF_WIDTH = 0.45f;
constexpr float PROBE_STEP = 0.9f;
constexpr float PROBE_LOWEST = -1.36f;
constexpr float STEP_UP_FIRST = 0.35f;
constexpr float STEP_UP_LOWEST = -2.36f;
constexpr float STEEP_DOWN = 0.5f;  // forward.z from which no step is climbed
constexpr float WADE_DEPTH = 61.0f;
constexpr float EYE_LAG_SECONDS = 0.25f;
constexpr float SLOWING_FALL = 0.24f;
constexpr float HURTING_FALL = 0.58f;
constexpr float FALL_DAMAGE_SCALE = 4096.0f;

struct Posture {
    float offset;  // centre of the body below position
    float half;    // half height
};
constexpr Posture STANDING{0.9f, 1.35f};
constexpr Posture CROUCHING{0.45f, 0.9f};

// Probes two points at the heights nz + z, for z from top down by 0.9 while
// z >= lowest. True when every probe is free.
bool probes_free(const Map& m, float x1, float y1, float x2, float y2, float nz, float top, float lowest) {
    for (float z = top; z >= lowest; z -= PROBE_STEP)
        if (cell_blocks(m, x1, y1, nz + z) || cell_blocks(m, x2, y2, nz + z)) return false;
    return true;
}

bool is_finite(const Vector3f& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// Whole points of damage of a fall, kept in range before the conversion.
int32_t fall_damage(float fall) {
    float d = fall - HURTING_FALL;
    float damage = d * d * FALL_DAMAGE_SCALE;
    if (!(damage < 1000.0f)) return 1000;
    return int32_t(damage);
}

}  // namespace

bool cell_blocks(const Map& m, float x, float y, float z) {
    // Outside the map sideways blocks, so no player walks off it.
    if (!(x >= 0.0f && x < float(m.size_x) && y >= 0.0f && y < float(m.size_y))) return true;
    // Above the map is open.
    if (z < 0.0f) return false;
    if (!(z < float(m.size_z))) return true;
    int iz = int(z);
    // The bottom layer is water: it collides as the layer above it.
    if (iz == m.size_z - 1) iz = m.size_z - 2;
    if (iz < 0) return false;
    return map_is_solid(m, int(x), int(y), iz);
}

void collide_player(const Map& map, Player& p, StepTime time) {
    float dt = time.delta_time;
    float k = dt * 32.0f;
    Vector3f& pos = p.position;
    Vector3f& v = p.velocity;
    float nx = pos.x + v.x * k;
    float ny = pos.y + v.y * k;
    const Posture posture = p.crouch ? CROUCHING : STANDING;
    float m = posture.half;
    float nz = pos.z + posture.offset;
    bool climb = false;
    bool may_climb = !p.crouch && p.forward.z < STEEP_DOWN && !p.sprint;

    float sx = v.x < 0.0f ? -HALF_WIDTH : HALF_WIDTH;
    if (probes_free(map, nx + sx, pos.y - HALF_WIDTH, nx + sx, pos.y + HALF_WIDTH, nz, m, PROBE_LOWEST)) {
        pos.x = nx;
    } else if (may_climb && probes_free(map, nx + sx, pos.y - HALF_WIDTH, nx + sx, pos.y + HALF_WIDTH, nz,
                                        STEP_UP_FIRST, STEP_UP_LOWEST)) {
        pos.x = nx;
        climb = true;
    } else {
        v.x = 0.0f;
    }

    float sy = v.y < 0.0f ? -HALF_WIDTH : HALF_WIDTH;
    if (probes_free(map, pos.x - HALF_WIDTH, ny + sy, pos.x + HALF_WIDTH, ny + sy, nz, m, PROBE_LOWEST)) {
        pos.y = ny;
    } else if (may_climb && !climb) {
        if (probes_free(map, pos.x - HALF_WIDTH, ny + sy, pos.x + HALF_WIDTH, ny + sy, nz, STEP_UP_FIRST,
                        STEP_UP_LOWEST)) {
            pos.y = ny;
            climb = true;
        } else {
            v.y = 0.0f;
        }
    } else if (!climb) {
        v.y = 0.0f;
    }

    if (climb) {
        v.x *= 0.5f;
        v.y *= 0.5f;
        p.last_climb = time.time_since_start;
        nz -= 1.0f;
        m = -1.35f;
    } else {
        if (v.z < 0.0f) m = -m;  // rising: test the head instead of the feet
        nz += v.z * dt * 32.0f;
    }

    p.airborne = 1;
    float h = nz + m;
    const float corners[4][2] = {{pos.x - HALF_WIDTH, pos.y - HALF_WIDTH},
                                 {pos.x - HALF_WIDTH, pos.y + HALF_WIDTH},
                                 {pos.x + HALF_WIDTH, pos.y - HALF_WIDTH},
                                 {pos.x + HALF_WIDTH, pos.y + HALF_WIDTH}};
    bool blocked = false;
    for (const auto& c : corners)
        if (cell_blocks(map, c[0], c[1], h)) {
            blocked = true;
            break;
        }
    if (blocked) {
        if (v.z >= 0.0f) {
            p.wade = pos.z > WADE_DEPTH;
            p.airborne = 0;
        }
        v.z = 0.0f;
    } else {
        pos.z = nz - posture.offset;
    }

    // After a step-up the eye sits one block lower and rises back over 0.25 s.
    p.eye = pos;
    float d = p.last_climb - time.time_since_start;
    if (d > -EYE_LAG_SECONDS) p.eye.z += (d + EYE_LAG_SECONDS) * 4.0f;
}

int32_t land_player(Player& p, float fall) {
    Vector3f& v = p.velocity;
    if (v.z != 0.0f || !(fall > SLOWING_FALL)) return 0;
    v.x *= 0.5f;
    v.y *= 0.5f;
    if (!(fall > HURTING_FALL)) return 0;
    return fall_damage(fall);
}

int32_t walk_player(const Map& map, Player& p, StepTime time) {
    float dt = time.delta_time;
    Vector3f& v = p.velocity;

    // A pending jump applies even in the air.
    if (p.jump) {
        p.jump = 0;
        v.z = JUMP_VELOCITY;
    }

    float f = dt;
    if (p.airborne)
        f = dt * 0.1f;
    else if (p.crouch)
        f = dt * 0.3f;
    else if ((p.secondary_fire && p.tool == TOOL_WEAPON) || p.sneak)
        f = dt * 0.5f;
    else if (p.sprint)
        f = dt * 1.3f;
    if ((p.up || p.down) && (p.left || p.right)) f *= DIAGONAL_FACTOR;

    if (p.up) {
        v.x += p.forward.x * f;
        v.y += p.forward.y * f;
    } else if (p.down) {
        v.x -= p.forward.x * f;
        v.y -= p.forward.y * f;
    }
    if (p.left) {
        v.x -= p.strafe.x * f;
        v.y -= p.strafe.y * f;
    } else if (p.right) {
        v.x += p.strafe.x * f;
        v.y += p.strafe.y * f;
    }

    v.z = (v.z + dt) / (dt + 1.0f);  // gravity and air drag
    float friction = p.wade ? dt * 6.0f + 1.0f : (p.airborne ? dt + 1.0f : dt * 4.0f + 1.0f);
    v.x /= friction;
    v.y /= friction;

    float fall = v.z;
    collide_player(map, p, time);

    return land_player(p, fall);
}

void apply_orientation(Player& player, Vector3f f) {
    if (f.x + f.y + f.z == 0.0f) return;
    // A direction that is not a finite number would poison the movement and
    // every check that uses the aim; the previous one is kept.
    if (!is_finite(f)) return;
    float l = std::sqrt(f.x * f.x + f.y * f.y + f.z * f.z);
    if (std::isfinite(l)) {
        if (l > 1.0f) f = {f.x / l, f.y / l, f.z / l};
    } else {
        // Huge finite components overflow the square; they still normalise in double.
        double ld = std::sqrt(double(f.x) * f.x + double(f.y) * f.y + double(f.z) * f.z);
        f = {float(f.x / ld), float(f.y / ld), float(f.z / ld)};
    }
    player.forward = f;

    float h = std::sqrt(f.x * f.x + f.y * f.y);
    // Looking straight up or down leaves no horizontal direction to derive the
    // side from; the previous axes stay.
    if (!(h > 0.0f)) return;
    Vector3f s{-f.y / h, f.x / h, player.strafe.z};
    if (!is_finite(s)) return;
    player.strafe = s;
    player.height = {-f.z * s.y, f.z * s.x, f.x * s.y - f.y * s.x};
}

void apply_input_keys(Player& player, uint8_t k) {
    player.input_byte = k;
    player.up = k & 1;
    player.down = (k >> 1) & 1;
    player.left = (k >> 2) & 1;
    player.right = (k >> 3) & 1;
    player.jump = (k >> 4) & 1;
    player.crouch = (k >> 5) & 1;
    player.sneak = (k >> 6) & 1;
    player.sprint = (k >> 7) & 1;
}
