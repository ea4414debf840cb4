/*
 * Tries out the maps of a list one after another and logs what is wrong with each. Entries are
 * first reduced to their pair of file paths, which decides what counts as already seen. Each
 * remaining map then goes through settings, spawn boxes, file bytes, allocation and decoding.
 * Errors make the overall result false but do not end the loop, so one run reports on the whole
 * list.
 */
#include "world/map_list_check.h"

#include <sys/stat.h>

#include <cstdint>
#include <new>
#include <optional>
#include <set>
#include <utility>

#include "core/file_bytes.h"
#include "log/log.h"
#include "world/map.h"
#include "world/map_settings.h"

namespace {

// One map of the list; store is reused from map to map.
bool check_map(const std::string& entry, Map& store) {
    const std::string vxl_path = map_vxl_path(entry), settings_path = map_settings_path(entry);
    bool usable = true;

    std::string settings_error;
    const MapSettings settings = peek_map_settings(settings_path, &settings_error);
    // A missing settings file leaves the error empty, so its defaults (512 x 512 x 64) are used
    // without a line here.
    if (!settings_error.empty())
        log_warning("Map settings %s in the map list cannot be read (%s), falling back to the defaults",
                    settings_path.c_str(), settings_error.c_str());
    const int x = settings.size[0], y = settings.size[1], z = settings.size[2];

    // Carries the size alone, so the spawn boxes are checked before any cells are allocated. With
    // the default team 2 end of (30, 30), a 30 x 30 map fails, as its last column is 29.
    Map bounds;
    bounds.size_x = settings.size[0];
    bounds.size_y = settings.size[1];
    bounds.size_z = settings.size[2];
    if (!spawn_ranges_fit(settings, bounds)) {
        log_failure("Map file %s in the map list has spawn ranges outside of map limits (X: %d, Y: %d)",
                    vxl_path.c_str(), x, y);
        // Carries on, so that a fault in the map file is reported in the same run.
        usable = false;
    }

    const uint64_t limit = map_file_limit(settings.size[0], settings.size[1], settings.size[2]);
    FileError file_error;
    const std::optional<std::string> bytes = read_file_bytes(vxl_path, size_t(limit), &file_error);
    if (!bytes) {
        // The file is looked at again only to choose the message: too large, or unreadable for
        // another reason.
        struct stat st {};
        if (stat(vxl_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) > limit)
            log_failure("Map file %s in the map list is larger than a map of X: %d, Y: %d, Z: %d can be",
                        vxl_path.c_str(), x, y, z);
        else
            log_failure("Map file %s in the map list cannot be read: %s", vxl_path.c_str(), file_error.text.c_str());
        return false;
    }

    try {
        store.size_x = settings.size[0];
        store.size_y = settings.size[1];
        store.size_z = settings.size[2];
        map_allocate(store, 0);
    } catch (const std::bad_alloc&) {
        // Drops the sizes already set and whatever was allocated, so the next map starts from an
        // empty store.
        store = Map();
        log_failure("Not enough memory for map file %s in the map list (X: %d, Y: %d, Z: %d)", vxl_path.c_str(), x, y,
                    z);
        return false;
    }
    VxlDecodeError where;
    if (!map_decode_vxl(store, reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size(), &where))
        log_warning("Map file %s in the map list is malformed at column (%d, %d)", vxl_path.c_str(), where.x, where.y);
    return usable;
}

}  // namespace

bool check_map_list(const std::vector<std::string>& entries, const std::string& loaded) {
    // Starting with the loaded map's paths makes the loop skip it like a duplicate.
    std::set<std::pair<std::string, std::string>> seen{{map_vxl_path(loaded), map_settings_path(loaded)}};
    bool usable = true;
    Map store;
    for (const std::string& entry : entries) {
        if (!seen.emplace(map_vxl_path(entry), map_settings_path(entry)).second) continue;
        // check_map stands left of &&, or the first failure would keep later maps from being
        // checked.
        usable = check_map(entry, store) && usable;
    }
    return usable;
}
