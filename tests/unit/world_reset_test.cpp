/*
 * Runs world_reset on small maps written to a temporary directory and checks the server it leaves
 * behind. A test usually calls add_map to write the files, use_maps if the rotation holds more
 * than one, and then reset; after that it reads the server's fields, its log and the captured
 * standard error. Random choices are predicted by seeding or copying the generator and making the
 * same draws in the same order. Start-up and a later reset are told apart by is_reset: the first
 * fails on a bad map, the second goes on to another. The generator and the Babel block rule have
 * tests of their own.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "run/startup.h"
#include "world/map.h"
#include "world/world.h"

namespace {

// The colour reset and line end that close a printed message.
constexpr const char* END = "\e[0;37m\n";

// The table order is part of the check: the cases below refer to these lines by index and compare
// whole lists, so a line added or moved here shifts their numbers.
const std::vector<std::string> ALL_SETTING_WARNINGS = {
    "\e[0;33mWARNING: Failed to find team1 start in config, falling back to ((int[]){0, 0})",
    "\e[0;33mWARNING: Failed to find team1 end in config, falling back to ((int[]){10, 10})",
    "\e[0;33mWARNING: Failed to find team2 start in config, falling back to ((int[]){20, 20})",
    "\e[0;33mWARNING: Failed to find team2 end in config, falling back to ((int[]){30, 30})",
    "\e[0;33mWARNING: Failed to find fog color in config, falling back to ((int[]){128, 232, 255})",
    "\e[0;33mWARNING: Failed to find author in config, falling back to \"Unknown\"",
};

// The WARNING lines of a log, without their timestamps and line ends.
std::vector<std::string> warnings_in(const std::string& log) {
    std::vector<std::string> out;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        size_t at = line.find("\e[0;33mWARNING:");
        if (at == std::string::npos) continue;
        std::string w = line.substr(at);
        // The colour reset is 7 bytes, the escape character and six more. getline has already
        // taken the line end off, so it stands last.
        if (w.size() >= 7 && w.compare(w.size() - 7, 7, "\e[0;37m") == 0) w.resize(w.size() - 7);
        out.push_back(w);
    }
    return out;
}

// A world whose column (x, y) has its top at ground(x, y) and solid ground below.
template <class Ground>
std::vector<uint8_t> ground_vxl(int X, int Y, Ground ground) {
    // Eight bytes for each column, x running fastest. A file made here is therefore X * Y * 8
    // bytes long, which matters for the size limit tested below. The height has to fit in a byte.
    std::vector<uint8_t> out;
    for (int y = 0; y < Y; ++y)
        for (int x = 0; x < X; ++x) {
            uint8_t g = uint8_t(ground(x, y));
            out.insert(out.end(), {0, g, g, 0, 0x10, 0x80, 0x20, 0xFF});
        }
    return out;
}

// Gives each test its own directory and test server, so map files left by one test cannot be
// picked up by another. Map names in the rotation are full paths into that directory.
class WorldReset : public testing::Test {
  protected:
    WorldReset() {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/tsk-XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    ~WorldReset() override { std::system(("rm -rf " + dir_).c_str()); }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    void write(const std::string& name, const std::string& bytes) const {
        // Replaces a file of the same name, which tests use to spoil a map after add_map. A failed
        // ASSERT leaves only this function, not the test that called it.
        FILE* f = fopen(path(name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
    void write(const std::string& name, const std::vector<uint8_t>& bytes) const {
        write(name, std::string(bytes.begin(), bytes.end()));
    }
    // A map "<dir>/name" of the given size with flat ground at z = 10 (or the bottom layer).
    void add_map(const std::string& name, int X, int Y, int Z, const std::string& settings, bool with_size = true) {
        // Keeps the ground inside low maps: 10 for a depth of 16, 3 for a depth of 4, 0 for a
        // depth of 1.
        const int ground = std::min(10, Z - 1);
        write(name + ".vxl", ground_vxl(X, Y, [ground](int, int) { return ground; }));
        std::string json = settings;
        if (with_size) {
            std::string size =
                "\"map_size\": [" + std::to_string(X) + ", " + std::to_string(Y) + ", " + std::to_string(Z) + "]";
            // Cuts the settings at their last closing brace and appends the size, so the text must
            // be a complete JSON object when with_size is set. The broken texts below are passed
            // with with_size false and are written as they are.
            json = json.empty() ? "{" + size + "}" : json.substr(0, json.rfind('}')) + ", " + size + "}";
        }
        // With no settings and no size there is no settings file at all, which is a case of its
        // own.
        if (!json.empty()) write(name + ".json", json);
        // The rotation now holds this map alone. A test with several maps has to call use_maps
        // again after adding the last one.
        use_maps({name});
    }
    void use_maps(const std::vector<std::string>& names) {
        ts.server.config.map_list.clear();
        for (auto& n : names) ts.server.config.map_list.push_back(path(n));
    }
    // Fills in the names, colours and mode before each call, so a test cannot choose its own names
    // through here; the one for long names calls world_reset directly. With is_reset false it acts
    // as the start of the server.
    WorldResetOutcome reset(uint32_t mode = 0, bool is_reset = false) {
        Config& c = ts.server.config;
        c.server_name = "Test server";
        c.team1_name = "Blue";
        c.team2_name = "Green";
        c.team1_color = Color{1, 2, 3};
        c.team2_color = Color{4, 5, 6};
        c.gamemode = uint8_t(mode);
        return world_reset(ts.server, 64, is_reset);
    }

    TestServer ts;
    // All six settings of the warning table, but no map_size, which add_map puts in.
    static constexpr const char* FULL = R"({"team1_start": [1, 2], "team1_end": [5, 6], "team2_start": [10, 11],
        "team2_end": [14, 15], "fog_color": [1, 2, 3], "author": "Someone"})";

  private:
    std::string dir_;
};

}  // namespace

// The seed is spread over the state by multiplying by 6069, modulo 2 to the 32nd, which is not how
// std::mt19937 seeds itself. The whole state is therefore handed over as text, 624 words and then
// the position, and from there both must give the same numbers.
TEST(Rng, MatchesTheStandardTwisterFromTheSameState) {
    TestServer ts;
    rng_seed(ts.server, 1234567u);
    EXPECT_EQ(ts.server.rng.state[1], 1234567u * 6069u);
    EXPECT_EQ(ts.server.rng.state[623], ts.server.rng.state[622] * 6069u);
    std::stringstream state;
    for (uint32_t w : ts.server.rng.state) state << w << ' ';
    state << ts.server.rng.index;
    std::mt19937 reference;
    state >> reference;
    ASSERT_FALSE(state.fail());
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(rng_next(ts.server), reference()) << i;  // across three twists
}

TEST_F(WorldReset, FullSettingsLoadQuietlyAndSetEverything) {
    add_map("m", 64, 32, 16, FULL);
    // The start seeds the generator with the clock's second; the replay below depends on this
    // number.
    ts.clock->set_s(4242);
    // A leftover count, to show that the start sets it back to 0.
    ts.server.connected_count = 7;
    ts.take_log();
    reset();
    std::string log = ts.take_log();
    EXPECT_TRUE(warnings_in(log).empty()) << log;
    const std::string name = path("m");
    size_t at = 0;
    for (std::string line : {"\e[0;32mSTATUS: Selecting " + name + " as map", std::string("Loading spawn ranges"),
                             std::string("STATUS: Loading map"), std::string("Finished transforming map")}) {
        // The search goes on from the last line found, so the lines must also appear in this
        // order.
        at = log.find(line, at);
        ASSERT_NE(at, std::string::npos) << line;
    }

    Server& s = ts.server;
    EXPECT_EQ(s.running, 1);
    // 64 were asked for; the count is capped at 32.
    EXPECT_EQ(s.players_max, 32);
    EXPECT_EQ(s.connected_count, 0);
    EXPECT_EQ(s.match.map.size_x, 64);
    EXPECT_EQ(s.match.map.size_y, 32);
    EXPECT_EQ(s.match.map.size_z, 16);
    EXPECT_EQ(s.match.map_name, name);
    // The file gives 1, 2, 3 and the colour is stored the other way round. The team colours from
    // the configuration are kept in their order.
    EXPECT_EQ(s.match.fog_color, (Color{3, 2, 1}));
    EXPECT_EQ(s.config.team2_color, (Color{4, 5, 6}));
    EXPECT_EQ(s.config.team2_name, "Green");
    EXPECT_EQ(s.config.server_name, "Test server");
    EXPECT_EQ(s.match.game_mode_name, "ctf");
    EXPECT_EQ(s.match.spawn_box[0].start, (Vector3f{1, 2, 0}));
    EXPECT_EQ(s.match.spawn_box[1].end, (Vector3f{14, 15, 0}));
    EXPECT_EQ(s.loop_time_ns, ts.clock->now_ns());
    EXPECT_EQ(s.last_physics_ns, ts.clock->now_ns());

    // Replays the generator from its seed: map choice, both intels, both bases.
    Server replay;
    rng_seed(replay, 4242);
    // Uses up the draw for the map, which is made even when there is one map to choose from.
    // Without it the points below would be off by one number.
    EXPECT_EQ(rng_next(replay) % 1, 0u);
    replay.match.spawn_box = s.match.spawn_box;
    replay.match.map.size_x = 0;  // spawn_box_point's z is checked separately below
    // Both intels are drawn before both bases. The order counts, because each point takes its
    // numbers from the same sequence.
    for (int team = 0; team < 2; ++team) {
        Vector3f p = spawn_box_point(replay, team);
        EXPECT_EQ(s.match.intel_position[team].x, p.x);
        EXPECT_EQ(s.match.intel_position[team].y, p.y);
        EXPECT_EQ(s.match.intel_position[team].z, 10.0f);
    }
    for (int team = 0; team < 2; ++team) {
        Vector3f p = spawn_box_point(replay, team);
        // A base is moved to the corner of its block, while the intel above keeps its fraction.
        EXPECT_EQ(s.match.base_position[team], (Vector3f{std::floor(p.x), std::floor(p.y), 10.0f}));
    }
    EXPECT_EQ(s.match.team_score, (std::array<uint8_t, 2>{0, 0}));
    EXPECT_EQ(s.match.score_limit, 10);
}

// Each missing or unusable setting falls back on its own and is reported once. If the file does
// not parse or is not an object, its content counts for nothing: team1_start is readable in the
// cut-off text and still warned about. A byte that is not valid UTF-8 in the author does not spoil
// the rest of the file. In the last case the two end points are good and the other four have the
// wrong type, hence 0, 2, 4, 5.
TEST_F(WorldReset, MissingSettingsWarnInTableOrder) {
    struct Case {
        const char* name;
        std::string json;
        bool with_size;
        std::vector<int> warnings;  // indexes into ALL_SETTING_WARNINGS
    };
    const std::vector<Case> cases = {
        {"no file", "", false, {0, 1, 2, 3, 4, 5}},
        {"does not parse", "{\"team1_start\": [1, 2", false, {0, 1, 2, 3, 4, 5}},
        {"not an object", "[1, 2]", false, {0, 1, 2, 3, 4, 5}},
        {"some keys", R"({"team2_start": [20, 20], "author": "x"})", true, {0, 1, 3, 4}},
        {"author in a one-byte encoding", "{\"team2_start\": [20, 20], \"author\": \"Ren\xe9\"}", true, {0, 1, 3, 4}},
        {"wrong types",
         R"({"team1_start": "1, 2", "team1_end": [3, 3], "team2_start": {"x": 1},
            "team2_end": [30, 30], "fog_color": 7, "author": 12})",
         true,
         {0, 2, 4, 5}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // Without "map_size" the world is 512 x 512 x 64.
        const int X = c.with_size ? 40 : 512, Y = c.with_size ? 40 : 512;
        // A new name for each case, because add_map leaves an older settings file in place when
        // there is nothing to write.
        add_map("s" + std::to_string(i), X, Y, 64, c.json, c.with_size);
        ts.take_log();
        reset();
        std::vector<std::string> expected;
        for (int i : c.warnings) expected.push_back(ALL_SETTING_WARNINGS[i]);
        EXPECT_EQ(warnings_in(ts.take_log()), expected);
        EXPECT_EQ(ts.server.running, 1);
        EXPECT_EQ(ts.server.match.map.size_x, X);
        EXPECT_EQ(ts.server.match.map.size_z, 64);
    }
    // The defaults are in place after the last case.
    EXPECT_EQ(ts.server.match.fog_color, (Color{255, 232, 128}));
    // team1_start was a string and team2_start an object, so these are the fallbacks and not
    // values from the file.
    EXPECT_EQ(ts.server.match.spawn_box[0].start, (Vector3f{0, 0, 0}));
    EXPECT_EQ(ts.server.match.spawn_box[1].start, (Vector3f{20, 20, 0}));
}

// A missing second number reads as 0 and a fraction is cut off, 7.9 to 7. Of the colour parts the
// low byte stays: 257 gives 1 and -1 gives 255.
TEST_F(WorldReset, ShortArraysAndOddNumbersReadAsIntegers) {
    add_map("m", 64, 64, 16,
            R"({"team1_start": [3], "team1_end": [7.9, 5], "team2_start": [20, 20], "team2_end": [30, 30],
                "fog_color": [257, -1, 3], "author": "a"})");
    reset();
    EXPECT_EQ(ts.server.match.spawn_box[0].start, (Vector3f{3, 0, 0}));
    EXPECT_EQ(ts.server.match.spawn_box[0].end, (Vector3f{7, 5, 0}));
    EXPECT_EQ(ts.server.match.fog_color, (Color{3, 255, 1}));  // low 8 bits, stored blue first
}

// A spawn range may reach the last column, X - 1 or Y - 1, but not the size itself, and no corner
// may be negative. The map also needs a depth of at least 2. A failure here is fatal at the start
// and is printed to standard error.
TEST_F(WorldReset, SpawnCheckAtTheMapEdge) {
    struct Case {
        const char* name;
        std::string team1_end;
        int z;
        bool passes;
    };
    const std::vector<Case> cases = {
        {"end at X - 1", "[31, 31]", 8, true}, {"end at X", "[32, 5]", 8, false}, {"end at Y", "[5, 32]", 8, false},
        {"negative", "[-1, 5]", 8, false},     {"height 2", "[5, 5]", 2, true},   {"height 1", "[5, 5]", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string json = R"({"team1_start": [0, 0], "team2_start": [20, 20], "team2_end": [30, 30],
            "fog_color": [1, 1, 1], "author": "a", "team1_end": )" +
                                 c.team1_end + "}";
        // A file for height 1 must be empty to pass the size check (limit 0 bytes).
        add_map("m", 32, 32, c.z, json);
        // The size limit is X * Y * (Z / 2) * 8 bytes in whole numbers, so a depth of 1 allows
        // none. A depth of 2 allows 32 * 32 * 8 = 8192, exactly the size of the file written for
        // it.
        if (c.z == 1) write("m.vxl", std::string());
        testing::internal::CaptureStderr();
        const WorldResetOutcome outcome = reset();
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.passes) {
            EXPECT_EQ(outcome, WorldResetOutcome::Ready);
            EXPECT_EQ(ts.server.running, 1);
            EXPECT_EQ(err, "");
        } else {
            // The process ends with status 1 at the caller (the start-up test shows it).
            EXPECT_EQ(outcome, WorldResetOutcome::Fatal);
            EXPECT_EQ(ts.server.running, 0);
            EXPECT_EQ(err, "\e[0;31mERROR: Map spawn ranges are outside of map limits\e[0;37m\n");
            // The failure cleared this, so it is set again for the next case to start from a
            // running server.
            ts.server.running = 1;
        }
    }
}

// Start and end may come in either order on both axes: from 40 to 10 the points still lie between
// 10 and 40. The 200 draws would soon show a span taken with the wrong sign.
TEST_F(WorldReset, SpawnBoxGivenEitherWayRound) {
    add_map("m", 64, 64, 16, R"({"team1_start": [40, 30], "team1_end": [10, 20]})");
    reset();
    for (int i = 0; i < 200; ++i) {
        Vector3f p = spawn_box_point(ts.server, 0);
        ASSERT_GE(p.x, 10.0f);
        ASSERT_LE(p.x, 40.0f);
        ASSERT_GE(p.y, 20.0f);
        ASSERT_LE(p.y, 30.0f);
        ASSERT_EQ(p.z, 10.0f);
    }
}

// The height has to be looked up with the stored float and not with the double it came from.
// Floats near 47 are about 0.0000038 apart, so 46.9999988 becomes 47. Column 46 is 10 high and
// column 47 is 4, so a height from the double would put the player at 10 in a column whose top is
// at 4.
TEST_F(WorldReset, SpawnPointTakesTheHeightOfTheColumnItIsStoredIn) {
    add_map("m", 64, 64, 16, "");
    write("m.vxl", ground_vxl(64, 64, [](int x, int) { return x == 47 ? 4 : 10; }));
    reset();
    // With this seed the first x draw across 0..63 is 46.9999988 in double
    // precision, which the stored float rounds up to 47.
    rng_seed(ts.server, 423987);
    // The y range is a single value, so only the x draw decides the column.
    ts.server.match.spawn_box[0] = SpawnBox{{0, 5, 0}, {63, 5, 0}};
    const Vector3f p = spawn_box_point(ts.server, 0);
    EXPECT_EQ(p.x, 47.0f);
    EXPECT_EQ(p.z, 4.0f);
}

// Outside the map there is no column to look up. The huge range matters because converting such a
// float to an integer is undefined, so the bounds have to be tested before the conversion.
TEST_F(WorldReset, SpawnPointOutsideTheMapHasHeightZero) {
    add_map("m", 32, 32, 16, "");
    reset();
    ts.server.match.spawn_box[1] = SpawnBox{{100, 100, 0}, {200, 200, 0}};
    EXPECT_EQ(spawn_box_point(ts.server, 1).z, 0.0f);
    ts.server.match.spawn_box[1] = SpawnBox{{-1e30f, 3, 0}, {1e30f, 3, 0}};
    EXPECT_EQ(spawn_box_point(ts.server, 1).z, 0.0f);
}

// Both intels lie at the middle of the map, with halves rounded up: 254 / 2 is 127, while 255 / 2
// is 127.5 and becomes 128.
TEST_F(WorldReset, BabelPlatformAndIntel) {
    struct Case {
        int X, Y;
        Vector3f intel;
    };
    // Above 254 in both sizes the height is that of column (255, 255), which the
    // platform has just covered at z = 1; otherwise the intel sits at z = 0.
    for (Case c : {Case{256, 256, {128, 128, 1}}, Case{254, 255, {127, 128, 0}}, Case{255, 100, {128, 50, 0}}}) {
        SCOPED_TRACE(testing::Message() << c.X << "x" << c.Y);
        add_map("m", c.X, c.Y, 16, "");
        reset(2);
        Server& s = ts.server;
        EXPECT_EQ(s.running, 1);
        EXPECT_EQ(s.match.game_mode_name, "babel");
        EXPECT_EQ(s.match.intel_position[0], c.intel);
        EXPECT_EQ(s.match.intel_position[1], c.intel);
        EXPECT_EQ(s.match.score_limit, 10);
        // The platform starts at row 240, so the map 100 rows deep has no place for it. On the
        // others, column 206 is its first and 205 must still be open.
        if (c.Y > 240) {
            EXPECT_TRUE(map_is_solid(s.match.map, 206, 240, 1));
            EXPECT_EQ(map_get_color(s.match.map, 206, 240, 1), 0x00FFFFu);
            EXPECT_FALSE(map_is_solid(s.match.map, 205, 240, 1));
        }
    }
}

// The platform covers x 206 to 306 and y 240 to 272. At z = 1 the ring of one block around it is
// protected too, so 205 and 307 are refused and 204 and 308 allowed. At z = 0 and z = 2 only the
// area itself is protected, and at z = 3 nothing is.
TEST(BabelMayDestroy, GuardsThePlatformAndItsRing) {
    TestServer ts;
    struct Case {
        int x, y, z;
        bool may;
    };
    const std::vector<Case> cases = {
        {206, 240, 1, false}, {205, 239, 1, false}, {307, 273, 1, false}, {204, 250, 1, true}, {308, 250, 1, true},
        {206, 240, 0, false}, {306, 272, 2, false}, {205, 250, 0, true},  {250, 273, 2, true}, {250, 250, 3, true},
    };
    ts.server.match.game_mode = 2;
    for (Case c : cases)
        EXPECT_EQ(babel_may_destroy(ts.server, c.x, c.y, c.z), c.may) << c.x << "," << c.y << "," << c.z;
    // The rule belongs to game mode 2; in another mode the same block may go.
    ts.server.match.game_mode = 0;
    EXPECT_TRUE(babel_may_destroy(ts.server, 206, 240, 1));
}

// Modes 1 and 3 are known but refused with a warning in the log, while 7 is unknown and gives an
// error on standard error. All three stop the server in the ordinary way: exit_status becomes 1,
// and fatal_status stays 0 for the unknown mode.
TEST_F(WorldReset, RefusedModesStopTheServer) {
    add_map("m", 32, 32, 16, "");
    for (uint32_t mode : {1u, 3u}) {
        // The round before left the server stopped, so both fields are put back for the check to
        // mean something.
        ts.server.running = 1;
        ts.take_log();
        ts.server.exit_status = 0;
        reset(mode);
        EXPECT_EQ(ts.server.running, 0) << mode;
        EXPECT_EQ(ts.server.exit_status, 1) << mode;  // after the shutdown
        EXPECT_NE(ts.take_log().find(std::string("\e[0;33mWARNING: GameMode not supported properly yet") + END),
                  std::string::npos);
    }
    ts.server.running = 1;
    ts.server.exit_status = 0;
    testing::internal::CaptureStderr();
    reset(7);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("\e[0;31mERROR: Unknown GameMode") + END);
    EXPECT_EQ(ts.server.running, 0);
    EXPECT_EQ(ts.server.exit_status, 1);
    EXPECT_EQ(ts.server.fatal_status, 0);
}

TEST_F(WorldReset, OversizeMapStopsTheServer) {
    add_map("m", 4, 4, 4, "");  // limit 4 * 4 * 2 * 8 = 256 bytes
    // One byte over the limit. The content plays no part, since the file is refused by its size
    // before it is loaded.
    write("m.vxl", std::string(257, '\0'));
    testing::internal::CaptureStderr();
    reset();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ERROR: Map file " + path("m") + ".vxl is larger then maximum VXL size of X: 4, Y: 4, Z: 4"),
              std::string::npos)
        << err;
    EXPECT_EQ(ts.server.running, 0);
    EXPECT_EQ(ts.server.exit_status, 1);
    EXPECT_FALSE(ts.server.match.map.loaded());
}

// A file that cannot be opened at the start is fatal: it sets fatal_status, where the oversize
// file above sets exit_status.
TEST_F(WorldReset, MissingMapFileEndsTheProcess) {
    use_maps({"absent"});
    testing::internal::CaptureStderr();
    EXPECT_EQ(reset(), WorldResetOutcome::Fatal);
    const std::string err = testing::internal::GetCapturedStderr();
    // A result of 0 means that the output begins with this text.
    EXPECT_EQ(err.rfind("\e[0;31mERROR: Unable to open map at path ", 0), 0u) << err;
    EXPECT_NE(err.find("absent.vxl with error: No such file or directory\e[0;37m\n"), std::string::npos) << err;
    EXPECT_EQ(ts.server.running, 0);
    EXPECT_EQ(ts.server.fatal_status, 1);
}

// The choice is a draw modulo the number of maps, so an empty list has to be caught before it, or
// it would divide by zero.
TEST_F(WorldReset, EmptyMapListStopsTheServerWithoutLoading) {
    use_maps({});
    testing::internal::CaptureStderr();
    reset();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("\e[0;31mERROR: No maps in the map list") + END);
    EXPECT_EQ(ts.server.running, 0);
    EXPECT_EQ(ts.server.exit_status, 1);
    EXPECT_FALSE(ts.server.match.map.loaded());
}

TEST_F(WorldReset, MapChoiceFollowsTheGenerator) {
    add_map("a", 32, 32, 16, "");
    add_map("b", 32, 32, 16, "");
    add_map("c", 32, 32, 16, "");
    use_maps({"a", "b", "c"});
    reset();
    for (int i = 0; i < 6; ++i) {
        Server copy;
        // Copies the generator before each reset, because a reset uses further draws for its spawn
        // points. Words and position are both needed to get the same next number. A reset goes on
        // with the running sequence and does not seed it again.
        copy.rng.state = ts.server.rng.state;
        copy.rng.index = ts.server.rng.index;
        const size_t k = rng_next(copy) % 3;
        reset(0, true);
        EXPECT_EQ(ts.server.match.current_map, k);
        // The map's name is cut to 19 characters. The paths here have 17, so they come through
        // whole.
        EXPECT_EQ(ts.server.match.map_name, path(std::string(1, char('a' + k))).substr(0, 19));
    }
}

// At a reset the map drawn may have been spoiled since the start: it is
// skipped with an ERROR line naming it, and the next of the rotation comes
// in its place.
TEST_F(WorldReset, ASpoiledMapAtAResetGivesItsTurnToTheNext) {
    // The function spoils the map with the given name; the text is the reason expected on standard
    // error.
    struct Case {
        const char* name;
        std::function<void(const std::string&)> spoil;
        std::string why;
    };
    const Case cases[] = {
        {"file removed", [this](const std::string& m) { std::remove(path(m + ".vxl").c_str()); },
         "with error: No such file or directory"},
        {"file made a folder",
         [this](const std::string& m) {
             std::remove(path(m + ".vxl").c_str());
             mkdir(path(m + ".vxl").c_str(), 0700);
         },
         "with error: Is a directory"},
        {"file too large",
         [this](const std::string& m) { write(m + ".vxl", std::string(70000, '\0')); },  // limit 65 536
         "is larger then maximum VXL size"},
        {"spawn boxes outside",
         [this](const std::string& m) { write(m + ".json", R"({"team1_end": [99, 5], "map_size": [32, 32, 16]})"); },
         "Map spawn ranges are outside of map limits"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* m : {"a", "b", "c"}) {
            // An earlier case may have left a folder under this name, which could not be opened
            // for writing. add_map then writes both files anew, which also repairs a spoiled
            // settings file.
            std::filesystem::remove_all(path(std::string(m) + ".vxl"));
            add_map(m, 32, 32, 16, "");
        }
        use_maps({"a", "b", "c"});
        ASSERT_EQ(reset(), WorldResetOutcome::Ready);
        Server copy;
        copy.rng.state = ts.server.rng.state;
        copy.rng.index = ts.server.rng.index;
        // The next draw is worked out on a copy first, so that exactly the map about to be chosen
        // gets spoiled.
        const size_t drawn = rng_next(copy) % 3;
        const std::string spoiled(1, char('a' + drawn));
        c.spoil(spoiled);
        ts.take_log();

        testing::internal::CaptureStderr();
        EXPECT_EQ(reset(0, true), WorldResetOutcome::Ready);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ts.server.running, 1);
        EXPECT_EQ(ts.server.fatal_status, 0);
        // The rotation wraps: after the last map, c, comes a.
        EXPECT_EQ(ts.server.match.current_map, (drawn + 1) % 3);
        EXPECT_EQ(ts.server.match.map_name, path(std::string(1, char('a' + (drawn + 1) % 3))).substr(0, 19));
        EXPECT_EQ(ts.server.match.map.size_x, 32);
        EXPECT_NE(err.find(c.why), std::string::npos) << err;
        EXPECT_NE(err.find("\e[0;31mERROR: Map " + path(spoiled) + " cannot be used. Skipping it\e[0;37m\n"),
                  std::string::npos)
            << err;
        const std::string log = ts.take_log();
        // Both names are logged as selected, because a map is announced before it is found
        // unusable.
        EXPECT_NE(log.find("Selecting " + path(spoiled).substr(0, 19) + " as map"), std::string::npos);
        EXPECT_NE(log.find("Selecting " + ts.server.match.map_name + " as map"), std::string::npos);
    }
}

// When no map of the rotation can be used, the match starts again on the
// world as it stands: the same store with what was built on it, its spawn
// boxes and fog, scores from 0 and everyone back through the join.
TEST_F(WorldReset, WhenNoMapCanBeUsedTheMatchRestartsOnTheCurrentWorld) {
    // The two maps differ in their spawn boxes and fog, and which one is loaded depends on the
    // draw. The values are therefore saved after the first reset and compared, not written out.
    add_map("a", 32, 32, 16, FULL);
    add_map("b", 32, 32, 16, "");
    use_maps({"a", "b"});
    ASSERT_EQ(reset(), WorldResetOutcome::Ready);
    Server& s = ts.server;
    const std::string name = s.match.map_name;
    const size_t index = s.match.current_map;
    const SpawnBox box = s.match.spawn_box[1];
    const Color fog = s.match.fog_color;
    // A block built during play. If the world were loaded again it would be lost, and the
    // generation would change as well.
    map_set_block(s.match.map, 3, 3, 5, 0x00FF00);
    const std::vector<uint32_t> blocks = s.match.map.blocks;
    const uint64_t generation = s.match.map.generation;
    Player& p = ts.add_player({.id = 2, .state = STATE_CONNECTED, .team = 1});
    // Scores and a switched-off setting that the restarted match has to put back, though the world
    // itself stays.
    s.match.team_score = {7, 2};
    s.match.global_kill_allowed = 0;
    std::remove(path("a.vxl").c_str());
    std::remove(path("b.vxl").c_str());
    ts.take_log();

    testing::internal::CaptureStderr();
    EXPECT_EQ(reset(0, true), WorldResetOutcome::Ready);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.running, 1);
    EXPECT_EQ(s.fatal_status, 0);
    EXPECT_EQ(s.match.map.generation, generation);
    EXPECT_EQ(s.match.map.blocks, blocks);
    EXPECT_EQ(s.match.map_name, name);
    EXPECT_EQ(s.match.current_map, index);
    EXPECT_EQ(s.match.spawn_box[1].start, box.start);
    EXPECT_EQ(s.match.spawn_box[1].end, box.end);
    EXPECT_EQ(s.match.fog_color, fog);
    EXPECT_EQ(s.match.team_score, (std::array<uint8_t, 2>{0, 0}));
    EXPECT_EQ(s.match.global_kill_allowed, 1);
    EXPECT_EQ(p.team, TEAM_SPECTATOR);
    EXPECT_EQ(s.match.team_player_count, (std::array<uint8_t, 2>{0, 0}));
    // Both skipped, in rotation order from the one drawn, then the restart.
    const size_t first = err.find(" cannot be used. Skipping it");
    ASSERT_NE(first, std::string::npos) << err;
    const size_t second = err.find(" cannot be used. Skipping it", first + 1);
    ASSERT_NE(second, std::string::npos) << err;
    // Searching from the second skip on makes sure the restart is announced after both maps have
    // been tried.
    EXPECT_NE(
        err.find("\e[0;31mERROR: No map of the rotation can be used. Restarting the match on " + name + "\e[0;37m\n",
                 second),
        std::string::npos)
        << err;
}

// The first map at start-up is not skipped: one that cannot be used ends the
// start as it always has, though others of the rotation would do.
TEST_F(WorldReset, AtStartUpTheFirstMapDrawnMustDo) {
    add_map("a", 32, 32, 16, "");
    add_map("b", 32, 32, 16, "");
    use_maps({"a", "b"});
    ts.clock->set_s(0);  // the start seeds the generator with the clock's second
    Server copy;
    rng_seed(copy, 0);
    // With the clock at 0 the seed is known, so the map the start will draw can be removed
    // beforehand while the other stays usable.
    const size_t drawn = rng_next(copy) % 2;
    std::remove(path(std::string(1, char('a' + drawn)) + ".vxl").c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(reset(), WorldResetOutcome::Fatal);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ts.server.running, 0);
    EXPECT_EQ(ts.server.fatal_status, 1);
    EXPECT_EQ(err.find("Skipping"), std::string::npos) << err;
}

// Server names keep 30 characters and team names 10; shorter ones stay as they are. world_reset is
// called directly because the fixture's reset would overwrite the names.
TEST_F(WorldReset, LongNamesAreCutToTheirFields) {
    add_map("m", 32, 32, 16, "");
    Config settings;
    // install_settings brings in a whole new configuration, so the rotation has to be carried over
    // for a map to be found.
    settings.map_list = ts.server.config.map_list;
    settings.server_name = std::string(35, 's');
    settings.team1_name = std::string(12, 't');
    settings.team2_name = "ok";
    install_settings(ts.server, settings);
    ASSERT_EQ(world_reset(ts.server, 10, false), WorldResetOutcome::Ready);
    EXPECT_EQ(ts.server.config.server_name, std::string(30, 's'));
    EXPECT_EQ(ts.server.config.team1_name, std::string(10, 't'));
    EXPECT_EQ(ts.server.config.team2_name, "ok");
    EXPECT_EQ(ts.server.players_max, 10);
}

// Of the player's record the connection state and the permissions survive. Position, aim, kills
// and team go back to those of a new player, since they belong to the old match. The match's build
// switch and scores start afresh too.
TEST_F(WorldReset, ResetRejoinsPlayersKeepingStateAndRoles) {
    add_map("m", 32, 32, 16, "");
    reset();
    Player& p = ts.add_player({.id = 3, .state = STATE_CONNECTED, .team = 1, .position = {5, 5, 5}});
    p.alive = 1;  // as left from its last life
    p.permissions = 0x10;
    p.kills = 4;
    p.forward = {0, 1, 0};
    ts.server.match.global_build_allowed = 0;
    ts.server.match.team_score = {3, 4};
    uint8_t players_max = ts.server.players_max;
    reset(0, true);
    EXPECT_EQ(p.state, STATE_CONNECTED);
    EXPECT_EQ(p.permissions, 0x10u);
    EXPECT_EQ(p.position, (Vector3f{0, 0, 0}));
    EXPECT_EQ(p.forward, (Vector3f{1, 0, 0}));
    EXPECT_EQ(p.kills, 0u);
    EXPECT_EQ(p.team, TEAM_SPECTATOR);
    // Back in the spectator seat: counted on no team, and not alive until it spawns again.
    EXPECT_EQ(ts.server.match.team_player_count, (std::array<uint8_t, 2>{0, 0}));
    EXPECT_EQ(p.alive, 0);
    EXPECT_EQ(ts.server.match.global_build_allowed, 1);
    EXPECT_EQ(ts.server.match.team_score, (std::array<uint8_t, 2>{0, 0}));
    EXPECT_EQ(ts.server.players_max, players_max);
}

// A grenade in the air belongs to the old world: the records of players who
// left with one go with it.
TEST_F(WorldReset, ResetTakesTheRecordsOfDepartedThrowersAlong) {
    add_map("m", 32, 32, 16, "");
    reset();
    auto gone = std::make_unique<Player>();
    gone->id = 2;
    Grenade g;
    g.active = 1;
    g.fuse = 3.0f;
    gone->live_grenades.push_back(g);
    // The server owns the records of players who have left, so emptying the list at the reset also
    // frees the grenades they hold.
    ts.server.departed.push_back(std::move(gone));
    reset(0, true);
    EXPECT_TRUE(ts.server.departed.empty());
}
