// Reading a map the server would play: NAME.vxl with its settings NAME.json.
#pragma once

#include <array>
#include <string>

#include "world/map.h"
#include "world/preview.h"

// Largest map read, in cells (4 bytes each in memory).
constexpr size_t EXISTING_MAP_MAX_CELLS = size_t(1) << 28;

// Loads the map at the size NAME.json gives (512 x 512 x 64 without one) and
// its two spawn boxes, with the server's defaults for what the file leaves
// out. False, with the reason in error, when the map cannot be read; a
// malformed file is kept as far as it decodes, with a note in warning.
bool load_existing_map(const std::string& name, Map& map, std::array<PreviewBox, 2>& boxes, std::string& error,
                       std::string& warning);
