// Value types shared by every subsystem.
#pragma once

#include <array>
#include <cstdint>

struct Vector3f {
    float x = 0.0f, y = 0.0f, z = 0.0f;
    friend bool operator==(const Vector3f&, const Vector3f&) = default;
};

struct Vector3i {
    int32_t x = 0, y = 0, z = 0;
    friend bool operator==(const Vector3i&, const Vector3i&) = default;
};

// Three bytes in wire order: blue, green, red.
using Color = std::array<uint8_t, 3>;

inline uint32_t color_to_rgb(const Color& c) { return (uint32_t(c[2]) << 16) | (uint32_t(c[1]) << 8) | uint32_t(c[0]); }
inline Color rgb_to_color(uint32_t rgb) { return Color{uint8_t(rgb), uint8_t(rgb >> 8), uint8_t(rgb >> 16)}; }

// Player states: the join and life state machine.
enum PlayerState : uint32_t {
    STATE_LEFT = 0,
    STATE_CONNECTED = 1,
    STATE_MAP_SENDING = 2,
    STATE_MAP_SENT = 3,
    STATE_GAME_STATE_SENT = 4,
    STATE_SPAWNING = 5,
    STATE_WAITING_RESPAWN = 6,
    STATE_READY = 7,
};

constexpr uint8_t TEAM_SPECTATOR = 255;
constexpr int MAX_PLAYERS = 32;
