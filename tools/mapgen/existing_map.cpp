/*
 * Loads a map for drawing from two files with one base name: the JSON gives the size and the two
 * team boxes, the .vxl the blocks. The JSON is read first because the size limits how much of the
 * .vxl is accepted and is set on the map before decoding. A missing JSON file means defaults; a
 * malformed .vxl still succeeds, with a warning.
 */
#include "existing_map.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_bytes.h"

namespace {

using nlohmann::json;

// A number as the server reads it: a 32-bit integer, anything else 0.
int32_t as_int(const json& v) {
    // Unsigned values are handled apart, since one above the int64_t range would turn negative if
    // read as signed.
    if (v.is_number_integer()) {
        if (v.is_number_unsigned()) return int32_t(std::min<uint64_t>(v.get<uint64_t>(), INT32_MAX));
        return int32_t(std::clamp<int64_t>(v.get<int64_t>(), INT32_MIN, INT32_MAX));
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // Both tests are negated so that NaN, which fails every comparison, ends here and never
        // reaches the cast.
        if (!(d > -2147483648.0)) return INT32_MIN;
        if (!(d < 2147483647.0)) return INT32_MAX;
        return int32_t(d);
    }
    return 0;
}

// The array at key into out (missing elements 0); false when there is none.
template <size_t N>
bool int_array(const json& doc, const char* key, std::array<int32_t, N>& out) {
    auto it = doc.is_object() ? doc.find(key) : doc.end();
    if (!doc.is_object() || it == doc.end() || !it->is_array()) return false;
    for (size_t i = 0; i < N; ++i) out[i] = i < it->size() ? as_int((*it)[i]) : 0;
    return true;
}

PreviewBox corners(const json& doc, const char* start_key, std::array<int32_t, 2> start, const char* end_key,
                   std::array<int32_t, 2> end) {
    // The results are ignored on purpose: without the key, the defaults passed in remain.
    int_array(doc, start_key, start);
    int_array(doc, end_key, end);
    return {start[0], start[1], end[0], end[1]};
}

// unique_ptr calls this only for a non-null file, and on each early return too.
struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

// On false, error is set and map is untouched, but boxes may already be filled.
bool load_existing_map(const std::string& name, Map& map, std::array<PreviewBox, 2>& boxes, std::string& error,
                       std::string& warning) {
    json doc;
    {
        std::ifstream in(name + ".json", std::ios::binary);
        if (in) {
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            doc = parse_json_bytes<json>(text);
            if (!doc.is_object()) doc = json();
        }
    }
    std::array<int32_t, 3> size{512, 512, 64};
    // The cast wraps: 65536 becomes 0 and -1 becomes 65535. A two-element map_size gets a height
    // of 0 and is refused below.
    if (int_array(doc, "map_size", size))
        for (int32_t& s : size) s = int32_t(uint16_t(s));  // 16 bits each, as the server keeps them
    const size_t cells = size_t(size[0]) * size_t(size[1]) * size_t(size[2]);
    if (cells == 0 || cells > EXISTING_MAP_MAX_CELLS) {
        error = "map_size " + std::to_string(size[0]) + " x " + std::to_string(size[1]) + " x " +
                std::to_string(size[2]) + " in " + name + ".json is empty or too large to draw";
        return false;
    }
    // The server's defaults for missing corners.
    boxes[0] = corners(doc, "team1_start", {0, 0}, "team1_end", {10, 10});
    boxes[1] = corners(doc, "team2_start", {20, 20}, "team2_end", {30, 30});

    const std::string path = name + ".vxl";
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    // The server's own bound: no larger than a map of this size can be.
    const size_t limit = size_t(size[0]) * size_t(size[1]) * size_t(size[2] / 2) * 8;
    std::vector<uint8_t> bytes;
    uint8_t buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, file.get())) > 0;) {
        // Tested before appending, so bytes never outgrows the limit: 67108864 for 512 x 512 x 64.
        if (bytes.size() + n > limit) {
            error = path + " is larger than a map of its map_size can be";
            return false;
        }
        bytes.insert(bytes.end(), buf, buf + n);
    }
    // fread returns 0 both at the end and on failure; only ferror tells them apart.
    if (std::ferror(file.get())) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    // The decoder is passed no size of its own, so these must be set before the call.
    map.size_x = uint16_t(size[0]);
    map.size_y = uint16_t(size[1]);
    map.size_z = uint16_t(size[2]);
    VxlDecodeError where;
    if (!map_decode_vxl(map, bytes.data(), bytes.size(), &where))
        warning = path + " is malformed at column (" + std::to_string(where.x) + ", " + std::to_string(where.y) +
                  "); the rest is drawn as solid ground";
    return true;
}
