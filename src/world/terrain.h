// A generated world: rolling hills and valleys above water, natural colours and
// a few structures, the same cells for the same seed and size.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "world/map.h"

struct GeneratedWorld {
    // Corners of the two spawn boxes, on opposite sides of the map.
    std::array<int32_t, 2> team1_start{}, team1_end{}, team2_start{}, team2_end{};
    std::array<uint8_t, 3> fog_rgb{};  // red, green, blue
};

// Smallest and largest sizes the generator accepts. Heights above 255 do not
// fit the one-byte heights of the file format.
constexpr uint16_t TERRAIN_MIN_SIDE = 64, TERRAIN_MAX_SIDE = 1024;
constexpr uint16_t TERRAIN_MIN_HEIGHT = 16, TERRAIN_MAX_HEIGHT = 255;

// Replaces the store of m with a world of the given size. The size must lie
// within the limits above.
GeneratedWorld generate_terrain(Map& m, uint32_t seed, uint16_t size_x, uint16_t size_y, uint16_t size_z);

// The per-map settings file for a generated world.
std::string terrain_settings_json(const GeneratedWorld& w, const Map& m, const std::string& author);
