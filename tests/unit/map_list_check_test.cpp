// The map list checked at start: each map but the one in place is opened and
// read as a world reset would, what would stop that reset refused by name,
// what it would fall back from warned about.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "log/log.h"
#include "log_lines.h"
#include "scratch_dir.h"
#include "world/map_list_check.h"

namespace {

namespace fs = std::filesystem;

// A flat world of n x n x z: every column air down to the floor, one
// coloured top cell, solid below.
std::string flat_vxl(int n, int floor) {
    const std::string column{0, char(floor), char(floor), 0, 0x28, 0x40, 0x67, char(0xFF)};
    std::string out;
    for (int i = 0; i < n * n; ++i) out += column;
    return out;
}

// Settings of a 16 x 16 x 16 map with spawn boxes inside it.
std::string small_settings(const std::string& team1_end = "[4, 4]") {
    return "{\"map_size\": [16, 16, 16], \"team1_start\": [0, 0], \"team1_end\": " + team1_end +
           ", \"team2_start\": [10, 10], \"team2_end\": [12, 12], \"fog_color\": [1, 2, 3], \"author\": \"t\"}";
}

struct Checked {
    bool usable = false;
    std::vector<std::string> warnings;  // log lines without their timestamp
    std::string errors;
};

Checked check(const std::vector<std::string>& entries, const std::string& loaded) {
    Checked r;
    LoggedLines logged = logged_by([&] { r.usable = check_map_list(entries, loaded); });
    r.warnings = std::move(logged.lines);
    r.errors = std::move(logged.errors);
    return r;
}

std::string error(const std::string& text) { return "\e[0;31mERROR: " + text + "\e[0;37m\n"; }
std::string warning(const std::string& text) { return "\e[0;33mWARNING: " + text + "\e[0;37m\n"; }

class MapListCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        write_text(dir.file("good.vxl"), flat_vxl(16, 10));
        write_text(dir.file("good.json"), small_settings());
    }
    std::string entry(const std::string& name) const { return dir.file(name); }

    ScratchDir dir;
};

TEST_F(MapListCheck, WhatWouldStopAResetIsRefusedByName) {
    struct Case {
        const char* name;
        void (*make)(const ScratchDir&);  // writes bad.vxl and bad.json
        const char* before;               // the error is before + the path of bad.vxl + after
        const char* after;
    };
    const Case cases[] = {
        {"missing", [](const ScratchDir& d) { write_text(d.file("bad.json"), small_settings()); }, "Map file ",
         " in the map list cannot be read: No such file or directory"},
        {"a directory",
         [](const ScratchDir& d) {
             fs::create_directory(d.file("bad.vxl"));
             write_text(d.file("bad.json"), small_settings());
         },
         "Map file ", " in the map list cannot be read: Is a directory"},
        // A reset would wait on it for a writer; the check does not.
        {"a FIFO",
         [](const ScratchDir& d) {
             mkfifo(d.file("bad.vxl").c_str(), 0600);
             write_text(d.file("bad.json"), small_settings());
         },
         "Map file ", " in the map list cannot be read: not a regular file"},
        // 16 x 16 x 16 allows 16 * 16 * 8 * 8 = 16384 bytes.
        {"too large",
         [](const ScratchDir& d) {
             write_text(d.file("bad.vxl"), std::string(16385, '\0'));
             write_text(d.file("bad.json"), small_settings());
         },
         "Map file ", " in the map list is larger than a map of X: 16, Y: 16, Z: 16 can be"},
        {"spawn box outside",
         [](const ScratchDir& d) {
             write_text(d.file("bad.vxl"), flat_vxl(16, 10));
             write_text(d.file("bad.json"), small_settings("[16, 4]"));
         },
         "Map file ", " in the map list has spawn ranges outside of map limits (X: 16, Y: 16)"},
#ifndef __SANITIZE_ADDRESS__  // which ends the process on an allocation this size instead of failing it
        {"a size no machine holds",
         [](const ScratchDir& d) {
             write_text(d.file("bad.vxl"), flat_vxl(16, 10));
             write_text(d.file("bad.json"), "{\"map_size\": [65535, 65535, 65535]}");
         },
         "Not enough memory for map file ", " in the map list (X: 65535, Y: 65535, Z: 65535)"},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir.file("bad.vxl"));
        fs::remove_all(dir.file("bad.json"));
        c.make(dir);
        Checked r = check({entry("good"), entry("bad")}, entry("good"));
        EXPECT_FALSE(r.usable);
        EXPECT_EQ(r.errors, error(c.before + dir.file("bad.vxl") + c.after));
        EXPECT_TRUE(r.warnings.empty()) << r.warnings.front();
    }
}

TEST_F(MapListCheck, WhatAResetFallsBackFromIsWarnedAbout) {
    // A map cut short: a reset keeps what decodes and makes the rest solid.
    write_text(dir.file("short.vxl"), flat_vxl(16, 10).substr(0, 1000));
    write_text(dir.file("short.json"), small_settings());
    // Settings that do not parse: a reset takes the defaults (512 x 512 x 64).
    write_text(dir.file("broken.vxl"), flat_vxl(512, 60));
    write_text(dir.file("broken.json"), "{\"map_size\": [16, 16, 16],");
    Checked r = check({entry("good"), entry("short"), entry("broken")}, entry("good"));
    EXPECT_TRUE(r.usable);
    EXPECT_EQ(r.errors, "");
    EXPECT_EQ(r.warnings,
              (std::vector<std::string>{
                  warning("Map file " + dir.file("short.vxl") + " in the map list is malformed at column (13, 7)"),
                  warning("Map settings " + dir.file("broken.json") +
                          " in the map list cannot be read (not valid JSON), falling back to the defaults"),
              }));
}

TEST_F(MapListCheck, EveryBadMapIsNamedAndEachMapCheckedOnce) {
    write_text(dir.file("large.vxl"), std::string(16385, '\0'));
    write_text(dir.file("large.json"), small_settings());
    Checked r =
        check({entry("good"), entry("missing"), entry("large"), entry("missing"), entry("good")}, entry("good"));
    EXPECT_FALSE(r.usable);
    EXPECT_EQ(r.errors, error("Map file " + dir.file("missing.vxl") +
                              " in the map list cannot be read: No such file or directory") +
                            error("Map file " + dir.file("large.vxl") +
                                  " in the map list is larger than a map of X: 16, Y: 16, Z: 16 can be"));
}

TEST_F(MapListCheck, TheMapInPlaceIsNotCheckedAgain) {
    // The first reset has loaded it (or said why not) already.
    Checked r = check({entry("missing"), entry("good")}, entry("missing"));
    EXPECT_TRUE(r.usable);
    EXPECT_EQ(r.errors, "");
    EXPECT_TRUE(r.warnings.empty());
    EXPECT_TRUE(check({entry("good")}, entry("good")).usable);
}

}  // namespace
