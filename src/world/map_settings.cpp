#include "world/map_settings.h"

#include <limits>

#include "core/file_bytes.h"
#include "core/json_bytes.h"
#include "log/log.h"

using nlohmann::json;

namespace {

// A number as a 32-bit integer; anything else (and a missing element) is 0.
int32_t element_int(const json& v) {
    if (v.is_number_integer()) {
        // Unsigned values are tested on their own because one above the int64_t range would turn
        // negative if read as signed. Numbers out of range saturate: 3000000000 becomes
        // 2147483647.
        if (v.is_number_unsigned()) {
            uint64_t u = v.get<uint64_t>();
            return u > uint64_t(std::numeric_limits<int32_t>::max()) ? std::numeric_limits<int32_t>::max() : int32_t(u);
        }
        int64_t i = v.get<int64_t>();
        if (i > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
        if (i < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
        return int32_t(i);
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        // The negated comparisons also catch NaN, and together they keep the cast defined, since
        // converting an out-of-range double is undefined behaviour. What passes is truncated
        // toward zero: 2.9 gives 2.
        if (!(d > -2147483648.0)) return std::numeric_limits<int32_t>::min();
        if (!(d < 2147483647.0)) return std::numeric_limits<int32_t>::max();
        return int32_t(d);
    }
    return 0;
}

// Fills out from the array at key; false when the key is missing or not an array.
template <size_t N>
bool read_int_array(const json& doc, const char* key, std::array<int32_t, N>& out) {
    if (!doc.is_object()) return false;
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_array()) return false;
    // A short array is padded with zeros and extra elements are ignored, so [5] for a start corner
    // gives {5, 0} and still counts as found.
    for (size_t i = 0; i < N; ++i) out[i] = i < it->size() ? element_int((*it)[i]) : 0;
    return true;
}

// The longest map file path kept, in characters.
constexpr size_t PATH_MAX_CHARS = 63;

std::string cut_path(const std::string& path) {
    return path.size() > PATH_MAX_CHARS ? path.substr(0, PATH_MAX_CHARS) : path;
}

bool corner_in_map(const std::array<int32_t, 2>& c, const Map& m) {
    return uint32_t(c[0]) < m.size_x && uint32_t(c[1]) < m.size_y;
}

// The settings of a parsed document, each missing one logged when warn is set.
MapSettings settings_of(const json& doc, bool warn) {
    MapSettings s;
    if (!read_int_array(doc, "team1_start", s.team1_start)) {
        s.team1_start = {0, 0};
        if (warn) log_warning("Failed to find team1 start in config, falling back to ((int[]){0, 0})");
    }
    if (!read_int_array(doc, "team1_end", s.team1_end)) {
        s.team1_end = {10, 10};
        if (warn) log_warning("Failed to find team1 end in config, falling back to ((int[]){10, 10})");
    }
    if (!read_int_array(doc, "team2_start", s.team2_start)) {
        s.team2_start = {20, 20};
        if (warn) log_warning("Failed to find team2 start in config, falling back to ((int[]){20, 20})");
    }
    if (!read_int_array(doc, "team2_end", s.team2_end)) {
        s.team2_end = {30, 30};
        if (warn) log_warning("Failed to find team2 end in config, falling back to ((int[]){30, 30})");
    }
    if (!read_int_array(doc, "fog_color", s.fog)) {
        s.fog = {128, 232, 255};
        if (warn)
            log_warning(
                "Failed to find fog color in config, falling back to ((int[]){128, 232, "
                "255})");
    }
    std::array<int32_t, 3> size{};
    if (read_int_array(doc, "map_size", size)) s.size = {uint16_t(size[0]), uint16_t(size[1]), uint16_t(size[2])};
    // The author is only looked up; nothing keeps it.
    auto author = doc.is_object() ? doc.find("author") : doc.end();
    if (warn && (!doc.is_object() || author == doc.end() || !author->is_string()))
        log_warning("Failed to find author in config, falling back to \"%s\"", "Unknown");
    return s;
}

// The file's document (null when it holds none) and, in error, why not.
json read_document(const std::string& path, std::string& error) {
    FileError file_error;
    std::optional<std::string> text = read_file_bytes(path, MAX_MAP_SETTINGS_FILE, &file_error);
    // A missing file is no error: it holds no settings, and each is reported missing.
    error = file_error.missing ? "" : file_error.text;
    json doc;
    if (text) {
        doc = parse_json_bytes<json>(*text, &error);
        if (doc.is_discarded()) doc = json();
    }
    return doc.is_object() ? doc : json();
}

}  // namespace

std::string map_vxl_path(const std::string& entry) { return cut_path(entry + ".vxl"); }
std::string map_settings_path(const std::string& entry) { return cut_path(entry + ".json"); }

bool spawn_ranges_fit(const MapSettings& s, const Map& m) {
    return corner_in_map(s.team1_start, m) && m.size_z >= 2 && corner_in_map(s.team2_start, m) &&
           corner_in_map(s.team1_end, m) && corner_in_map(s.team2_end, m);
}

MapSettings map_settings_from_document(const json& doc) { return settings_of(doc, true); }

MapSettings map_settings_from_text(const std::string& text, std::string* error) {
    json doc = parse_json_bytes<json>(text, error);
    // A file that does not parse, or is not an object, holds no settings.
    return map_settings_from_document(doc.is_object() ? doc : json());
}

MapSettings read_map_settings(const std::string& path) {
    std::string error;
    const json doc = read_document(path, error);
    if (!error.empty()) log_failure("Unable to read map settings %s: %s", path.c_str(), error.c_str());
    return settings_of(doc, true);
}

MapSettings peek_map_settings(const std::string& path, std::string* error) {
    std::string why;
    const json doc = read_document(path, why);
    if (error) *error = why;
    return settings_of(doc, false);
}
