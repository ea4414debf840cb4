// The per-map settings: <map>.json beside the map's .vxl file, read at every
// world reset. Each setting that is missing is logged and defaulted.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

struct MapSettings {
    std::array<int32_t, 2> team1_start{0, 0}, team1_end{10, 10};
    std::array<int32_t, 2> team2_start{20, 20}, team2_end{30, 30};
    std::array<int32_t, 3> fog{128, 232, 255};
    std::array<uint16_t, 3> size{512, 512, 64};
};

// A settings file is a few hundred bytes; anything near this is not one.
constexpr size_t MAX_MAP_SETTINGS_FILE = 16 * 1024 * 1024;

// Reads the file. One that is missing holds no settings; one that cannot be
// read, does not parse or nests too deep also holds none, after an ERROR
// line naming it and why. Nothing is thrown.
MapSettings read_map_settings(const std::string& path);
// The file's bytes; error (when given) is set when they hold no settings
// because they do not parse.
MapSettings map_settings_from_text(const std::string& text, std::string* error = nullptr);
// The settings of a parsed document (null or not an object: none).
MapSettings map_settings_from_document(const nlohmann::json& document);
