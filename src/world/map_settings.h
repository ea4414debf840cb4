// The per-map settings: <map>.json beside the map's .vxl file, read at every
// world reset. Each setting that is missing is logged and defaulted.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "world/map.h"

struct MapSettings {
    std::array<int32_t, 2> team1_start{0, 0}, team1_end{10, 10};
    std::array<int32_t, 2> team2_start{20, 20}, team2_end{30, 30};
    std::array<int32_t, 3> fog{128, 232, 255};
    std::array<uint16_t, 3> size{512, 512, 64};
};

// A settings file is a few hundred bytes; anything near this is not one.
constexpr size_t MAX_MAP_SETTINGS_FILE = 16 * 1024 * 1024;

// The two files of a map-list entry, as a world reset opens them: the entry
// with ".vxl" and ".json", cut to the longest path kept.
std::string map_vxl_path(const std::string& entry);
std::string map_settings_path(const std::string& entry);

// Whether both spawn boxes of the settings lie within the map (whose size is
// all that is looked at).
bool spawn_ranges_fit(const MapSettings& settings, const Map& map);

// Reads the file. One that is missing holds no settings; one that cannot be
// read, does not parse or nests too deep also holds none, after an ERROR
// line naming it and why. Nothing is thrown.
MapSettings read_map_settings(const std::string& path);
// The settings read_map_settings would give, with nothing logged; error
// (when given) says why a file that is there holds none, and is left empty
// otherwise.
MapSettings peek_map_settings(const std::string& path, std::string* error = nullptr);
// The file's bytes; error (when given) is set when they hold no settings
// because they do not parse.
MapSettings map_settings_from_text(const std::string& text, std::string* error = nullptr);
// The settings of a parsed document (null or not an object: none).
MapSettings map_settings_from_document(const nlohmann::json& document);
