#include "world/world.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>

#include "core/config_reload.h"
#include "core/server.h"
#include "events/emit.h"
#include "game/player_reset.h"
#include "log/log.h"
#include "world/map.h"
#include "world/map_settings.h"

namespace {

constexpr size_t MAP_NAME_MAX = 19;

std::string cut(const std::string& s, size_t n) { return s.size() > n ? s.substr(0, n) : s; }

Vector3f to_vector(const std::array<int32_t, 2>& c) { return Vector3f{float(c[0]), float(c[1]), 0.0f}; }

// Round half away from zero.
float round_half(double v) { return float(std::round(v)); }

// No world could be built: the loop stops and, after the shutdown, the
// process ends with status 1.
WorldResetOutcome stop_unbuilt(Server& server) {
    server.running = 0;
    server.exit_status = 1;
    return WorldResetOutcome::Stopped;
}

void reset_scores(Server& server) {
    server.match.team_score = {0, 0};
    server.match.score_limit = 10;
    server.match.intel_flags = 0;
}

void babel_setup(Server& server) {
    Map& m = server.match.map;
    for (int x = 206; x <= 306 && x < m.size_x; ++x)
        for (int y = 240; y <= 272 && y < m.size_y; ++y) map_set_block(m, x, y, 1, 0x00FFFF);
    const float cx = round_half(m.size_x * 0.5), cy = round_half(m.size_y * 0.5);
    // The height is taken from column (255, 255) whatever the map's size.
    const float cz = (m.size_x <= 254 || m.size_y <= 254) ? 0.0f : float(map_top_z(m, 255, 255));
    server.match.intel_position[0] = server.match.intel_position[1] = Vector3f{cx, cy, cz};
    server.match.intel_held = {0, 0};
}

// The world the worker made ahead for this file, when it is done and still
// holds: the same file, unchanged since, at the same size. Otherwise null.
std::unique_ptr<PreparedWorld> take_prepared_world(Server& server, const std::string& path,
                                                   const std::array<uint16_t, 3>& size) {
    std::shared_ptr<PrepareWorldJob> job = std::move(server.next_world);
    // One still under way is left to finish and let go of on the worker.
    if (!job || !job->done() || !job->result()) return nullptr;
    std::unique_ptr<PreparedWorld> world = std::move(job->result());
    const std::optional<FileIdentity> now = file_identity(path);
    if (world->path == path && world->size_x == size[0] && world->size_y == size[1] && world->size_z == size[2] &&
        now && *now == world->identity)
        return world;
    return nullptr;
}

// Why one map of the rotation could not be put in place. Each has been
// logged by the time load_entry returns.
enum class MapFailure {
    None,
    Unopenable,    // the file could not be opened (a folder too, at a reset)
    Unloadable,    // opened but not loaded: too large for its size, or no memory
    SpawnOutside,  // spawn boxes outside the map
};

// Reads the settings and the world of one entry of the rotation into
// server.match.map: the world the worker made ahead when it still holds,
// else the file. On a failure the store is left empty.
MapFailure load_entry(Server& server, const std::string& entry, bool is_reset, Map& spare, MapSettings& settings) {
    const std::string name = cut(entry, MAP_NAME_MAX);
    log_status("Selecting %s as map", name.c_str());

    log_status("Loading spawn ranges from map file");
    settings = read_map_settings(map_settings_path(entry));

    log_status("Loading map");
    const std::string vxl_path = map_vxl_path(entry);
    server.match.map = Map();
    server.match.map.version = spare.version;  // versions go on rising from world to world
    std::unique_ptr<PreparedWorld> ready = take_prepared_world(server, vxl_path, settings.size);
    if (ready) {
        // Only a world that is kept takes the store of the one that goes:
        // with spawn boxes outside it, the match may go on in that store.
        server.match.map.size_x = ready->size_x;
        server.match.map.size_y = ready->size_y;
        server.match.map.size_z = ready->size_z;
        if (spawn_ranges_fit(settings, server.match.map) && !prepared_world_decode(*ready, spare, server.match.map)) {
            log_failure("Not enough memory for map %s of X: %d, Y: %d, Z: %d", name.c_str(), int(ready->size_x),
                        int(ready->size_y), int(ready->size_z));
            server.match.map = Map();
            return MapFailure::Unloadable;
        }
        map_log_read(vxl_path, ready->malformed, ready->where);
    } else {
        struct stat st {};
        // A folder opens and reads as nothing, which the decoder would take
        // for a world of solid ground.
        if (is_reset && stat(vxl_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            log_failure("Unable to open map at path %s with error: %s", vxl_path.c_str(), strerror(EISDIR));
            return MapFailure::Unopenable;
        }
        const MapLoadResult loaded =
            map_load_vxl(server.match.map, vxl_path, name, settings.size[0], settings.size[1], settings.size[2]);
        if (!loaded) return loaded.error == MapLoadError::Unopenable ? MapFailure::Unopenable : MapFailure::Unloadable;
    }

    if (!spawn_ranges_fit(settings, server.match.map)) {
        log_failure("Map spawn ranges are outside of map limits");
        server.match.map = Map();
        return MapFailure::SpawnOutside;
    }
    if (ready)
        map_cache_adopt(server.map_cache, std::move(ready->stream), std::move(ready->pieces),
                        std::move(ready->compressed));
    return MapFailure::None;
}

// How a map that cannot be used ends the server: a file that cannot be opened
// and spawn boxes outside the map end the process, anything else stops the loop.
WorldResetOutcome failure_outcome(Server& server, MapFailure failure) {
    if (failure == MapFailure::Unloadable) return stop_unbuilt(server);
    server.running = 0;
    server.fatal_status = 1;
    return WorldResetOutcome::Fatal;
}

// Has the worker read the current map afresh for the next world reset (which
// then only swaps the world in).
void prepare_next_world(Server& server, const std::string& path, const std::array<uint16_t, 3>& size, Map spare) {
    server.next_world =
        std::make_shared<PrepareWorldJob>(path, size[0], size[1], size[2], std::move(spare), server.match.map.source);
    server.jobs->post(server.next_world);
}

}  // namespace

WorldResetOutcome world_reset(Server& server, uint32_t players_max_arg, bool is_reset) {
    const uint64_t now = server.now_ns();
    server.loop_time_ns = now;
    server.last_physics_ns = now;

    if (!is_reset) {
        server.connected_count = 0;
        server.players_max = uint8_t(std::min<uint32_t>(players_max_arg, MAX_PLAYERS));
        rng_seed(server, uint32_t(server.now_s()));
    }

    // A reload staged these for this moment: the new rotation, mode, names and colours.
    if (server.next_map_settings) {
        take_settings(server.config, *server.next_map_settings, ReloadTime::NextMap);
        server.next_map_settings.reset();
    }

    const size_t count = server.config.map_list.size();
    if (count == 0) {
        // Nothing to load: stop the server the way a failed load does.
        log_failure("No maps in the map list");
        return stop_unbuilt(server);
    }
    size_t drawn = rng_next(server) % count;
    // A listener of the event stream may have named the next map.
    if (server.match.next_map && *server.match.next_map < count) drawn = *server.match.next_map;
    server.match.next_map.reset();
    server.match.end_requested.reset();
    // The world that goes: its store serves the next preparation, or goes
    // on when no map can take its place.
    Map spare = std::move(server.match.map);
    MapSettings settings;
    std::optional<size_t> chosen;
    MapFailure failure = MapFailure::None;
    // At a reset a map that cannot be used gives its turn to the next one of
    // the rotation; the first map at start-up must do.
    for (size_t k = 0; k < (is_reset ? count : 1); ++k) {
        const size_t index = (drawn + k) % count;
        const std::string& entry = server.config.map_list[index];
        failure = load_entry(server, entry, is_reset, spare, settings);
        if (failure == MapFailure::None) {
            chosen = index;
            break;
        }
        if (is_reset) log_failure("Map %s cannot be used. Skipping it", entry.c_str());
    }
    if (chosen) {
        server.match.current_map = *chosen;
        server.match.map_name = cut(server.config.map_list[*chosen], MAP_NAME_MAX);
    } else if (is_reset && spare.loaded()) {
        // The match starts again on the world as it stands, as a reset to
        // the same map would: its own file is among those that failed.
        server.match.map = std::move(spare);
        spare = Map();
        log_failure("No map of the rotation can be used. Restarting the match on %s", server.match.map_name.c_str());
    } else {
        return failure_outcome(server, failure);
    }

    if (is_reset) {
        // Every player goes back to the spectator seat and through the join
        // sequence again, so it is neither counted on a team nor alive until
        // it has rejoined and spawned.
        server.players.for_each([&](Player& p) {
            reset_player(server, p, ResetForm::Rejoin);
            p.alive = 0;
        });
        // Their grenades belong to the old world, as everyone's do; the
        // records of players who left go with them.
        server.departed.clear();
        server.match.team_player_count = {0, 0};
    }

    server.match.global_kill_allowed = 1;
    server.match.global_build_allowed = 1;

    // A match restarted on the world as it stands keeps that map's settings.
    if (chosen) {
        server.match.spawn_box[0] = SpawnBox{to_vector(settings.team1_start), to_vector(settings.team1_end)};
        server.match.spawn_box[1] = SpawnBox{to_vector(settings.team2_start), to_vector(settings.team2_end)};
        server.match.fog_color = Color{uint8_t(settings.fog[2]), uint8_t(settings.fog[1]), uint8_t(settings.fog[0])};
    }
    const uint32_t game_mode = server.config.gamemode;
    server.match.game_mode = game_mode;

    switch (game_mode) {
        case 0:
            server.match.game_mode_name = "ctf";
            reset_scores(server);
            server.match.intel_position[0] = spawn_box_point(server, 0);
            server.match.intel_position[1] = spawn_box_point(server, 1);
            server.match.intel_held = {0, 0};
            break;
        case 2:
            server.match.game_mode_name = "babel";
            reset_scores(server);
            babel_setup(server);
            break;
        case 1:
        case 3:
            server.match.game_mode_name = game_mode == 1 ? "tc" : "arena";
            log_warning("GameMode not supported properly yet");
            return stop_unbuilt(server);
        default:
            log_failure("Unknown GameMode");
            return stop_unbuilt(server);
    }

    for (int team = 0; team < 2; ++team) {
        Vector3f base = spawn_box_point(server, team);
        base.x = std::floor(base.x);
        base.y = std::floor(base.y);
        server.match.base_position[team] = base;
    }
    if (server.jobs->in_background()) {
        // The first joiner finds the new world's compression made or under
        // way, and the worker reads the world afresh for the next reset after it.
        map_cache_prime(server.map_cache, server.match.map, *server.jobs);
        // None when no map could be used: the current one's file is no good.
        if (chosen)
            prepare_next_world(server, map_vxl_path(server.config.map_list[*chosen]), settings.size, std::move(spare));
    }
    emit_map_start(server);
    return WorldResetOutcome::Ready;
}

Vector3f spawn_box_point(Server& server, int team) {
    const SpawnBox& box = server.match.spawn_box[team == 1 ? 1 : 0];
    const double u1 = rng_next(server) / 4294967295.0;
    const double u2 = rng_next(server) / 4294967295.0;
    const double x = double(box.start.x) + u1 * (double(box.end.x) - double(box.start.x));
    const double y = double(box.start.y) + u2 * (double(box.end.y) - double(box.start.y));
    Vector3f p{float(x), float(y), 0.0f};
    // The column of the stored point: a double just below a whole number can
    // round up to it as a float, and the point must stand on its own column.
    const double tx = std::trunc(double(p.x)), ty = std::trunc(double(p.y));
    // Compared as doubles first, so a point far outside never reaches an int cast.
    if (tx >= 0 && ty >= 0 && tx < server.match.map.size_x && ty < server.match.map.size_y)
        p.z = float(map_top_z(server.match.map, int(tx), int(ty)));
    return p;
}

bool babel_may_destroy(const Server& server, int x, int y, int z) {
    if (server.match.game_mode != 2) return true;
    if (z == 1 && x >= 205 && x <= 307 && y >= 239 && y <= 273) return false;
    if ((z == 0 || z == 2) && x >= 206 && x <= 306 && y >= 240 && y <= 272) return false;
    return true;
}

bool game_mode_runs(uint32_t mode) { return mode == 0 || mode == 2; }
