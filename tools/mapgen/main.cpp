// Writes a playable world: NAME.vxl and its settings NAME.json; draws a
// preview of it, or of a map that already exists.
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "existing_map.h"
#include "png_file.h"
#include "world/map.h"
#include "world/preview.h"
#include "world/terrain.h"

namespace {

// The stream is a parameter because --help prints to stdout and fail() prints to stderr. The
// limits shown come from the same TERRAIN_ constants that --size is checked against, so the text
// follows when they change; the casts match %u.
void usage(FILE* out) {
    fprintf(out,
            "Usage: tessark-mapgen [options]\n"
            "Writes NAME.vxl and NAME.json, a world of hills, valleys and water with a keep,\n"
            "watchtowers and cover between two spawn areas. The same seed and size give the\n"
            "same files.\n"
            "\n"
            "  --seed N          world seed (default 1)\n"
            "  --size X Y Z      width, length and height (default 512 512 64;\n"
            "                    X and Y %u-%u, Z %u-%u)\n"
            "  --output NAME     file name without extension (default \"default\")\n"
            "  --author TEXT     author named in NAME.json (default \"tessark-mapgen\")\n"
            "  --preview FILE    also draw the world from above into FILE (a PNG): the\n"
            "                    colours of the ground, shaded by the relief, and the\n"
            "                    spawn areas outlined (team 1 blue, team 2 red)\n"
            "  --render NAME     draw the existing NAME.vxl with its NAME.json instead of\n"
            "                    generating a world (needs --preview; writes no map)\n"
            "  --help            this text\n",
            unsigned(TERRAIN_MIN_SIDE), unsigned(TERRAIN_MAX_SIDE), unsigned(TERRAIN_MIN_HEIGHT),
            unsigned(TERRAIN_MAX_HEIGHT));
}

// Writes out only on success, so a refused value leaves the caller's default as it was. Both lo
// and hi are accepted. A leading '-' is turned away first because strtoul would take it and return
// the wrapped value.
bool parse_number(const char* text, unsigned long lo, unsigned long hi, unsigned long& out) {
    if (!text || !*text || *text == '-') return false;
    // strtoul sets errno on overflow but never clears it, so an older error would otherwise refuse
    // a good number.
    errno = 0;
    char* end = nullptr;
    unsigned long v = strtoul(text, &end, 10);
    // *end is the first character not used as a digit: "12x" stops at 'x' and is refused, "12"
    // stops at the terminator.
    if (errno || *end || v < lo || v > hi) return false;
    out = v;
    return true;
}

// Written beside the target and renamed over it, so a reader never sees half a file.
bool write_file(const std::string& path, const void* data, size_t len) {
    const std::string tmp = path + ".tmp";
    FILE* f = fopen(tmp.c_str(), "wb");
    if (!f) {
        fprintf(stderr, "tessark-mapgen: cannot write %s: %s\n", tmp.c_str(), strerror(errno));
        return false;
    }
    // Short counts and errors in buffered data may only show at flush or close, so all three
    // results count. The calls stand left of && so that they run even after an earlier failure and
    // the file is closed either way.
    bool ok = fwrite(data, 1, len, f) == len;
    ok = (fflush(f) == 0) && ok;
    ok = (fclose(f) == 0) && ok;
    // The rename is reached only when every byte was accepted. On failure the temporary file is
    // removed and an existing target keeps its old content.
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        fprintf(stderr, "tessark-mapgen: cannot write %s: %s\n", path.c_str(), strerror(errno));
        remove(tmp.c_str());
        return false;
    }
    return true;
}

// Returns the exit status for a wrong command line, so main can write "return fail(...)". With a
// null arg the message stands alone, without the colon; that also covers an option whose value is
// missing.
int fail(const char* what, const char* arg) {
    fprintf(stderr, "tessark-mapgen: %s%s%s\n", what, arg ? ": " : "", arg ? arg : "");
    usage(stderr);
    return 2;
}

// Prints its own error or success line, so callers only turn the result into an exit status.
bool draw(const PreviewImage& image, const std::string& file) {
    std::string error;
    if (!write_png(file, image, error)) {
        fprintf(stderr, "tessark-mapgen: %s\n", error.c_str());
        return false;
    }
    printf("tessark-mapgen: drew %s (%u x %u)\n", file.c_str(), image.width, image.height);
    return true;
}

// Returns the exit status: 1 when the map cannot be read or the PNG cannot be written, otherwise
// 0. A warning goes to stderr and the drawing goes on with what was decoded.
int draw_existing(const std::string& name, const std::string& file) {
    Map map;
    std::array<PreviewBox, 2> boxes;
    std::string error, warning;
    if (!load_existing_map(name, map, boxes, error, warning)) {
        fprintf(stderr, "tessark-mapgen: %s\n", error.c_str());
        return 1;
    }
    if (!warning.empty()) fprintf(stderr, "tessark-mapgen: %s\n", warning.c_str());
    return draw(render_preview(map, boxes), file) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long seed = 1, size[3] = {512, 512, 64};
    std::string name = "default", author = "tessark-mapgen", preview, render;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // The k-th argument after the current option, or null past the end. It sees i by
        // reference, so i may only move on once the values are read. With "--size 256 256" as the
        // whole command line, argc is 4 and i is 1, so value(3) is null and parse_number refuses
        // it.
        auto value = [&](int k) -> const char* { return i + k < argc ? argv[i + k] : nullptr; };
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        } else if (arg == "--seed") {
            // The upper limit makes the later cast to uint32_t lossless.
            if (!parse_number(value(1), 0, UINT32_MAX, seed))
                return fail("--seed needs a number up to 4294967295", value(1));
            i += 1;
        } else if (arg == "--size") {
            const unsigned long lo[3] = {TERRAIN_MIN_SIDE, TERRAIN_MIN_SIDE, TERRAIN_MIN_HEIGHT};
            const unsigned long hi[3] = {TERRAIN_MAX_SIDE, TERRAIN_MAX_SIDE, TERRAIN_MAX_HEIGHT};
            for (int k = 0; k < 3; ++k)
                if (!parse_number(value(k + 1), lo[k], hi[k], size[k]))
                    return fail("--size needs X Y Z within the limits", value(k + 1));
            // Skips the three values; the loop's own ++i then steps to the next option.
            i += 3;
        } else if (arg == "--output") {
            if (!value(1) || !*value(1)) return fail("--output needs a name", nullptr);
            name = value(1);
            i += 1;
        } else if (arg == "--author") {
            // Unlike the file names, an empty text is accepted here; only a missing one is an
            // error.
            if (!value(1)) return fail("--author needs a text", nullptr);
            author = value(1);
            i += 1;
        } else if (arg == "--preview") {
            if (!value(1) || !*value(1)) return fail("--preview needs a file name", nullptr);
            preview = value(1);
            i += 1;
        } else if (arg == "--render") {
            if (!value(1) || !*value(1)) return fail("--render needs a map name", nullptr);
            render = value(1);
            i += 1;
        } else {
            return fail("unknown option", argv[i]);
        }
    }
    // Checked after the loop so that --render and --preview may come in either order. This path
    // returns before any world is generated, so the seed, size, output and author options have no
    // effect on it.
    if (!render.empty()) {
        if (preview.empty()) return fail("--render needs --preview FILE", nullptr);
        return draw_existing(render, preview);
    }

    Map map;
    GeneratedWorld world =
        generate_terrain(map, uint32_t(seed), uint16_t(size[0]), uint16_t(size[1]), uint16_t(size[2]));
    std::vector<uint8_t> vxl = map_write_vxl(map);
    std::string json = terrain_settings_json(world, map, author);
    // The || stops at the first failure, so no settings file is written after the .vxl could not
    // be.
    if (!write_file(name + ".vxl", vxl.data(), vxl.size()) || !write_file(name + ".json", json.data(), json.size()))
        return 1;
    printf("tessark-mapgen: wrote %s.vxl (%zu bytes, %lu x %lu x %lu, seed %lu) and %s.json\n", name.c_str(),
           vxl.size(), size[0], size[1], size[2], seed, name.c_str());
    // The world files are already in place here, so a preview that cannot be written gives status
    // 1 but does not take them back.
    if (!preview.empty()) {
        // Each box is the first two coordinates of a team's start corner followed by those of its
        // end corner, team 1 first.
        const std::array<PreviewBox, 2> boxes{
            PreviewBox{world.team1_start[0], world.team1_start[1], world.team1_end[0], world.team1_end[1]},
            PreviewBox{world.team2_start[0], world.team2_start[1], world.team2_end[0], world.team2_end[1]}};
        if (!draw(render_preview(map, boxes), preview)) return 1;
    }
    return 0;
}
