/*
 * Builds a world from a seed: rolling ground with water, a walled keep in the centre, four
 * watchtowers, sandbag lines and trees. shape_ground computes a height for each column into
 * Builder::top, paint_ground turns the heights into blocks, and the structures are then placed on
 * top by reading those heights back. Structures mark their footprints as reserved so that trees,
 * placed last, stay off them. z grows downward throughout, so a smaller z is higher and fz - h
 * means h blocks above a floor at fz.
 */
#include "world/terrain.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <vector>

namespace {

// Integer hashing and noise only: no library random distributions, whose
// output differs between standard libraries, so a seed always gives the same world.
uint32_t hash3(int32_t x, int32_t y, uint32_t seed) {
    uint32_t h = seed * 0x9E3779B1u;
    h ^= uint32_t(x) * 0x85EBCA77u;
    // Rotating between the two coordinates makes their order matter, so (x, y) and (y, x) do not
    // simply mirror each other. The casts let negative coordinates wrap in a defined way.
    h = (h << 13) | (h >> 19);
    h ^= uint32_t(y) * 0xC2B2AE3Du;
    h ^= h >> 16;
    h *= 0x7FEB352Du;
    h ^= h >> 15;
    h *= 0x846CA68Bu;
    h ^= h >> 16;
    return h;
}

// The SplitMix64 step, keeping the upper 32 bits of each result. Each draw advances the one state,
// so adding, removing or reordering a draw changes everything drawn after it.
class Rand {
  public:
    explicit Rand(uint32_t seed) : s_(uint64_t(seed) * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull) {}
    uint32_t next() {
        uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return uint32_t((z ^ (z >> 31)) >> 32);
    }
    // Needs hi >= lo, since hi = lo - 1 would divide by zero. range(4, 6) takes the remainder by
    // 3, which is 0 to 2, and adds 4.
    int range(int lo, int hi) { return lo + int(next() % uint32_t(hi - lo + 1)); }  // inclusive

  private:
    uint64_t s_;
};

// Dividing by 2^32 maps the hash into [0, 1), with 1 itself never reached.
double lattice(int32_t x, int32_t y, uint32_t seed) { return hash3(x, y, seed) / 4294967296.0; }

// Maps 0 to 0, 0.5 to 0.5 and 1 to 1 with zero slope at both ends, so neighbouring noise cells
// join without a crease. Expects t in [0, 1].
double smooth(double t) { return t * t * (3.0 - 2.0 * t); }

double value_noise(double x, double y, uint32_t seed) {
    // floor, unlike a plain cast, rounds negative coordinates down as well, so the fractions
    // passed to smooth stay in [0, 1).
    const double fx = std::floor(x), fy = std::floor(y);
    const int32_t ix = int32_t(fx), iy = int32_t(fy);
    const double tx = smooth(x - fx), ty = smooth(y - fy);
    const double a = lattice(ix, iy, seed), b = lattice(ix + 1, iy, seed);
    const double c = lattice(ix, iy + 1, seed), d = lattice(ix + 1, iy + 1, seed);
    // Blends along x on the upper and lower lattice rows, then between the two results along y.
    return (a + (b - a) * tx) + ((c + (d - c) * tx) - (a + (b - a) * tx)) * ty;
}

// Fractal noise in [0, 1].
double fbm(double x, double y, uint32_t seed, int octaves) {
    double sum = 0, amp = 1, norm = 0, freq = 1;
    for (int i = 0; i < octaves; ++i) {
        // Each octave has half the weight of the one before and its own seed. Dividing by the
        // summed weights at the end keeps the result in [0, 1]; three octaves weigh 1 + 0.5 + 0.25
        // = 1.75.
        sum += amp * value_noise(x * freq, y * freq, seed + uint32_t(i) * 101u);
        norm += amp;
        amp *= 0.5;
        freq *= 2.03;
    }
    return sum / norm;
}

uint32_t rgb(int r, int g, int b) {
    auto c = [](int v) { return uint32_t(std::clamp(v, 0, 255)); };
    return c(r) << 16 | c(g) << 8 | c(b);
}

// The state shared by the building steps. top keeps the natural ground height: digging, filling
// and building change the map's cells but not top, so ground() gives the same answer before and
// after a structure is placed. Cells are written directly, not through map_set_block, so the map's
// change journal does not record them.
struct Builder {
    Map& m;
    uint32_t seed;
    int X, Y, Z;
    int water;                 // first water layer
    std::vector<int16_t> top;  // ground top z per column, index y * X + x
    // Nonzero where a tree may not stand; trees is its one reader.
    std::vector<uint8_t> reserved;

    int ground(int x, int y) const { return top[size_t(y) * X + x]; }
    // The offset depends on position and salt alone and takes no draw from Rand, so the order in
    // which blocks are painted does not affect it. Spread 5 takes the hash modulo 11 and subtracts
    // 5, giving -5 to 5.
    int jitter(int x, int y, int z, uint32_t salt, int spread) const {
        return int(hash3(x * 31 + z, y, seed ^ salt) % uint32_t(2 * spread + 1)) - spread;
    }
    // solid and air drop whatever falls outside, so structures may run over the map's edge. z = 0
    // counts as outside too, which keeps them from building in the topmost layer.
    bool inside(int x, int y, int z) const { return x >= 0 && y >= 0 && z >= 1 && x < X && y < Y && z < Z; }
    void solid(int x, int y, int z, uint32_t color) {
        if (inside(x, y, z)) m.column(x, y)[z] = (color & 0xFFFFFFu) | BLOCK_SOLID_BIT;
    }
    void air(int x, int y, int z) {
        if (inside(x, y, z)) m.column(x, y)[z] = BLOCK_REMOVED;
    }
    // Solid from z_top down to the first solid cell, so nothing built floats.
    void pillar(int x, int y, int z_top, uint32_t color, int spread) {
        // Checked here as well as in solid because the loop reads the column before solid is
        // called. If the cell at z_top is already solid, nothing is placed, so a pillar has to go
        // in before whatever rests on it.
        if (x < 0 || y < 0 || x >= X || y >= Y) return;
        for (int z = std::max(z_top, 1); z < Z && !(m.column(x, y)[z] & BLOCK_SOLID_BIT); ++z)
            solid(x, y, z, shade(color, x, y, z, spread));
    }
    uint32_t shade(uint32_t color, int x, int y, int z, int spread) const {
        // One offset for all three channels varies the brightness and largely keeps the hue.
        int j = jitter(x, y, z, 0xABCDu, spread);
        return rgb(int(color >> 16 & 0xFF) + j, int(color >> 8 & 0xFF) + j, int(color & 0xFF) + j);
    }
    void reserve(int x0, int y0, int x1, int y1) {
        for (int y = std::max(y0, 0); y <= std::min(y1, Y - 1); ++y)
            for (int x = std::max(x0, 0); x <= std::min(x1, X - 1); ++x) reserved[size_t(y) * X + x] = 1;
    }
};

// Weight 1 at the centre falling smoothly to 0 at radius r.
double bump(double dx, double dy, double r) {
    // r must be positive. Half way out, d is 0.5 and the weight 0.5.
    double d = std::sqrt(dx * dx + dy * dy) / r;
    return d >= 1 ? 0 : smooth(1 - d);
}

// Weight 1 on the rectangle [x0, x1] x [y0, y1] falling smoothly to 0 at
// distance r from it: the whole of a spawn box is raised, corners included.
double box_bump(double x, double y, double x0, double y0, double x1, double y1, double r) {
    // The distance to the rectangle along each axis, 0 between its sides: for sides at 10 and 20,
    // x = 25 gives 5 and x = 15 gives 0. Points inside thus get distance 0 and weight 1.
    const double dx = std::max({x0 - x, 0.0, x - x1}), dy = std::max({y0 - y, 0.0, y - y1});
    return bump(dx, dy, r);
}

// Fills top from noise, then pulls the spawn boxes toward a plateau and the centre toward a hill.
// It reads the spawn corners from w, so they have to be set before the call.
void shape_ground(Builder& b, const GeneratedWorld& w) {
    const double period = std::max(b.X, b.Y) / 3.0;
    const double base = b.Z * 0.78, amp = b.Z * 1.35;
    const double plateau = b.Z * 0.62, hill = b.Z * 0.50;
    const double spawn_r = std::max(b.X, b.Y) / 14.0, keep_r = std::min(b.X, b.Y) / 7.0;
    // Inside a spawn box only this share of the ground's own relief is left,
    // so the box stays well above the water and gently sloped.
    const double spawn_relief = 0.15;
    auto spawn_weight = [&](int x, int y) {
        double ws = 0;
        for (const auto& [s, e] : {std::pair{w.team1_start, w.team1_end}, std::pair{w.team2_start, w.team2_end}})
            ws = std::max(ws, box_bump(x, y, std::min(s[0], e[0]), std::min(s[1], e[1]), std::max(s[0], e[0]),
                                       std::max(s[1], e[1]), spawn_r));
        // At most 0.85. With Z = 64 the plateau is at 39.68 and the clamped ground lies between 14
        // and 62, so inside a box it ends between about 35.8 and 43.0, before the central hill is
        // blended in.
        return ws * (1 - spawn_relief);
    };
    const int highest = int(b.Z * 0.22);
    for (int y = 0; y < b.Y; ++y)
        for (int x = 0; x < b.X; ++x) {
            double e = fbm(x / period, y / period, b.seed, 5);
            // Largest where the noise crosses 0.5 and 0 at its extremes, which draws ridge lines;
            // squaring narrows them.
            double ridge = 1 - std::fabs(2 * fbm(x / (period * 0.6), y / (period * 0.6), b.seed + 17u, 3) - 1);
            double h = e + 0.22 * ridge * ridge - 0.08;
            // A larger h gives a smaller z, that is, higher ground. With Z = 64, h = 0.5 lands at
            // 49.92 and h = 0.6 at 41.28.
            double t = base - (h - 0.5) * amp;
            // Clamped first, so that the relief left in a spawn box is bounded by the world's height.
            t = std::clamp(t, double(highest), double(b.water));
            t += (plateau - t) * spawn_weight(x, y);
            // Applied after the plateau, so at the exact centre, where its weight is 1, the ground
            // is at hill height whatever the noise or the spawn boxes gave.
            t += (hill - t) * bump(x - b.X / 2.0, y - b.Y / 2.0, keep_r);
            b.top[size_t(y) * b.X + x] = int16_t(std::clamp(int(std::lround(t)), highest, b.water));
        }
}

// Writes each column from z = 0 to the bottom, so it has to run before anything is built. It is a
// pass apart from shape_ground because the slope test needs the finished heights of the neighbours
// on all sides.
void paint_ground(Builder& b) {
    const uint32_t tint_seed = b.seed + 3u;
    for (int y = 0; y < b.Y; ++y)
        for (int x = 0; x < b.X; ++x) {
            const int t = b.ground(x, y);
            uint32_t* col = b.m.column(x, y);
            const int j = b.jitter(x, y, 0, 0x51u, 6);
            // Heights were clamped to b.water, so equality marks a water column. Its solid blue
            // layers run from there to the bottom, two of them with the water level
            // generate_terrain sets.
            if (t >= b.water) {
                for (int z = 0; z < b.water; ++z) col[z] = BLOCK_REMOVED;
                for (int z = b.water; z < b.Z; ++z) col[z] = rgb(35 + j / 2, 85 + j, 160 + j) | BLOCK_SOLID_BIT;
                continue;
            }
            // The largest height step to the four direct neighbours; those beyond the map's edge
            // are left out.
            int slope = 0;
            if (x > 0) slope = std::max(slope, std::abs(t - b.ground(x - 1, y)));
            if (x + 1 < b.X) slope = std::max(slope, std::abs(t - b.ground(x + 1, y)));
            if (y > 0) slope = std::max(slope, std::abs(t - b.ground(x, y - 1)));
            if (y + 1 < b.Y) slope = std::max(slope, std::abs(t - b.ground(x, y + 1)));

            uint32_t surface;
            // The order of the tests decides: a steep shore is still beach, and a steep peak is
            // rock. With Z = 64 and water at 62, beach is z = 61 and pale peaks are z = 18 and
            // above.
            if (t >= b.water - 1) {
                surface = rgb(205 + j, 190 + j, 135 + j);  // beach
            } else if (slope >= 3) {
                surface = rgb(118 + j, 112 + j, 102 + j);  // bare rock on steep sides
            } else if (t < b.Z * 0.29) {
                surface = rgb(215 + j, 215 + j, 222 + j);  // pale peaks
            } else {
                double tint = fbm(x / 24.0, y / 24.0, tint_seed, 2);
                double lift = double(b.water - t) / b.water;  // lighter grass up the hills
                surface = rgb(int(45 + 45 * tint + 40 * lift) + j, int(105 + 55 * tint + 30 * lift) + j,
                              int(30 + 25 * tint) + j / 2);
            }
            for (int z = 0; z < t; ++z) col[z] = BLOCK_REMOVED;
            col[t] = surface | BLOCK_SOLID_BIT;
            for (int z = t + 1; z < b.Z; ++z) {
                int k = b.jitter(x, y, z, 0x77u, 5);
                // Three layers of brown under the surface, then grey down to the bottom.
                col[z] = (z <= t + 3 ? rgb(112 + k, 80 + k, 50 + k) : rgb(92 + k, 90 + k, 96 + k)) | BLOCK_SOLID_BIT;
            }
        }
}

// Levels the footprint to floor_z: digs out higher ground, fills lower ground.
void level(Builder& b, int x0, int y0, int x1, int y1, int floor_z, uint32_t color) {
    for (int y = std::max(y0, 0); y <= std::min(y1, b.Y - 1); ++y)
        for (int x = std::max(x0, 0); x <= std::min(x1, b.X - 1); ++x) {
            for (int z = 1; z < floor_z; ++z) b.air(x, y, z);
            // Fills from the floor down to the first solid cell. Where the ground was higher, the
            // floor cell is already solid and keeps its own colour; color shows where ground had
            // to be added.
            b.pillar(x, y, floor_z, color, 4);
        }
}

// Builds a square, two-block-thick wall with gates to the west and east, and a 6 x 6 tower in its
// middle. The floor is levelled first, which also empties the space inside. For 512 x 512 x 64 the
// sizes come to a 24 x 24 footprint, walls 8 high and a tower 16 high; the maxima keep it usable
// on small maps.
void keep(Builder& b) {
    const uint32_t stone = rgb(142, 136, 124), dark = rgb(104, 98, 92), roof = rgb(130, 60, 45);
    const int cx = b.X / 2, cy = b.Y / 2;
    const int hs = std::max(6, std::min(b.X, b.Y) / 40);
    const int fz = b.ground(cx, cy);
    const int wall_h = std::max(3, b.Z / 8), tower_h = std::max(5, b.Z / 4);
    const int x0 = cx - hs, x1 = cx + hs - 1, y0 = cy - hs, y1 = cy + hs - 1;
    b.reserve(x0 - 4, y0 - 4, x1 + 4, y1 + 4);
    level(b, x0, y0, x1, y1, fz, dark);
    const int gate_half = 2;
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) {
            // Distance to the nearest side: 0 is the outer ring, 1 the inner ring of the wall, and
            // anything more is courtyard.
            const int edge = std::min({x - x0, x1 - x, y - y0, y1 - y});
            if (edge > 1) continue;
            // Gates face both spawns.
            const bool gate_row = std::abs(y - cy) <= gate_half && (x - x0 <= 1 || x1 - x <= 1);
            // In the five gate rows the lowest four blocks are left open, and the wall closes
            // again above them.
            for (int h = 1; h <= wall_h; ++h)
                if (!gate_row || h > 4) b.solid(x, y, fz - h, b.shade(stone, x, y, fz - h, 5));
            // Battlements on the outer ring.
            if (edge == 0 && (x + y) % 2 == 0) b.solid(x, y, fz - wall_h - 1, b.shade(stone, x, y, 0, 5));
        }
    // Central tower with a door on each side and a roof to fight from.
    const int th = 3;
    for (int y = cy - th; y < cy + th; ++y)
        for (int x = cx - th; x < cx + th; ++x) {
            const bool wall = x == cx - th || x == cx + th - 1 || y == cy - th || y == cy + th - 1;
            for (int h = 1; h <= tower_h; ++h) {
                // The tower spans cx - 3 to cx + 2, so its middle is the pair cx - 1 and cx: each
                // door is two wide and three high.
                const bool door = (x == cx || x == cx - 1 || y == cy || y == cy - 1) && h <= 3;
                if (wall && !door) b.solid(x, y, fz - h, b.shade(stone, x, y, fz - h, 5));
            }
            b.solid(x, y, fz - tower_h - 1, b.shade(roof, x, y, 0, 8));
            if (wall && (x + y) % 2 == 0) b.solid(x, y, fz - tower_h - 2, b.shade(stone, x, y, 1, 5));
        }
}

// Builds a railed 5 x 5 platform on four corner legs.
void watchtower(Builder& b, int cx, int cy) {
    const uint32_t wood = rgb(122, 86, 52), plank = rgb(150, 112, 70);
    const int h = std::max(5, b.Z * 3 / 16);
    b.reserve(cx - 5, cy - 5, cx + 5, cy + 5);
    // Becomes the highest ground under the footprint, so the platform clears it everywhere. A
    // footprint wholly off the map leaves Z here, and the water test below then skips it just like
    // one wholly over water.
    int fz = b.Z;
    for (int y = cy - 2; y <= cy + 2; ++y)
        for (int x = cx - 2; x <= cx + 2; ++x)
            if (x >= 0 && y >= 0 && x < b.X && y < b.Y) fz = std::min(fz, b.ground(x, y));
    if (fz >= b.water) return;
    for (int y = cy - 2; y <= cy + 2; ++y)
        for (int x = cx - 2; x <= cx + 2; ++x) {
            const bool corner = std::abs(x - cx) == 2 && std::abs(y - cy) == 2;
            const bool rim = std::abs(x - cx) == 2 || std::abs(y - cy) == 2;
            // The leg goes in before the platform cell above it; pillar stops at the first solid
            // cell and would otherwise place nothing.
            if (corner) b.pillar(x, y, fz - h, wood, 4);
            b.solid(x, y, fz - h, b.shade(plank, x, y, 0, 6));
            if (rim) b.solid(x, y, fz - h - 1, b.shade(wood, x, y, 1, 4));
        }
    // A ladder up one side.
    for (int z = fz - 1; z > fz - h; --z) b.solid(cx, cy + 3, z, b.shade(wood, cx, cy + 3, z, 3));
    b.pillar(cx, cy + 3, fz - 1, wood, 3);
}

// Low sandbag walls in front of a spawn, open at the sides.
void cover_line(Builder& b, int x, int y0, int y1) {
    const uint32_t sand = rgb(168, 150, 112);
    for (int y = y0; y <= y1; ++y) {
        // Of each nine cells the first six are wall and the last three a gap to pass through.
        if ((y - y0) % 9 >= 6 || x < 0 || x >= b.X || y < 0 || y >= b.Y) continue;
        const int g = b.ground(x, y);
        if (g >= b.water) continue;
        for (int h = 1; h <= 2; ++h) b.solid(x, y, g - h, b.shade(sand, x, y, g - h, 6));
    }
}

void trees(Builder& b, Rand& rand) {
    const int count = b.X * b.Y / 1500;
    const uint32_t bark = rgb(88, 60, 36);
    // One tree per 1500 columns, 174 on a 512 x 512 map, with four tries for each. The cap on
    // tries ends the loop when little of the ground is suitable.
    for (int i = 0, placed = 0; i < count * 4 && placed < count; ++i) {
        // The margin of 3 keeps the crown, two blocks wide on each side, and the neighbour heights
        // read below within the map.
        const int x = rand.range(3, b.X - 4), y = rand.range(3, b.Y - 4);
        const int g = b.ground(x, y);
        if (b.reserved[size_t(y) * b.X + x] || g >= b.water - 1 || g < b.Z * 0.33) continue;
        if (std::abs(g - b.ground(x + 1, y)) > 1 || std::abs(g - b.ground(x, y + 1)) > 1) continue;
        const int h = rand.range(4, 6);
        const uint32_t leaf = rgb(rand.range(35, 70), rand.range(95, 140), rand.range(25, 50));
        for (int k = 1; k <= h; ++k) b.solid(x, y, g - k, bark);
        // One block above the top of the trunk.
        const int cz = g - h - 1;
        for (int dz = -2; dz <= 2; ++dz)
            for (int dy = -2; dy <= 2; ++dy)
                for (int dx = -2; dx <= 2; ++dx) {
                    // Rounds the crown: an offset of (2, 1, 0) sums to 5 and stays, (2, 1, 1) sums
                    // to 6 and is dropped.
                    if (dx * dx + dy * dy + dz * dz > 5) continue;
                    if (dx == 0 && dy == 0 && dz >= 1) continue;  // the trunk
                    b.solid(x + dx, y + dy, cz + dz, b.shade(leaf, x + dx, y + dy, cz + dz, 10));
                }
        // Keeps later trunks at least three columns away along x or y; crowns may still touch.
        b.reserve(x - 2, y - 2, x + 2, y + 2);
        ++placed;
    }
}

}  // namespace

GeneratedWorld generate_terrain(Map& m, uint32_t seed, uint16_t size_x, uint16_t size_y, uint16_t size_z) {
    // The sizes go in first because map_allocate takes the store's dimensions from them.
    m.size_x = size_x;
    m.size_y = size_y;
    m.size_z = size_z;
    map_allocate(m, BLOCK_REMOVED);

    GeneratedWorld w;
    const int X = size_x, Y = size_y;
    // On a 512 x 512 map team 1's box spans x 32 to 96 and team 2's x 415 to 479, mirror images of
    // each other, both with y from 192 to 320.
    const int margin = std::max(2, X / 16), width = std::max(4, X / 8);
    const int band = std::max(4, Y / 8);
    w.team1_start = {margin, Y / 2 - band};
    w.team1_end = {margin + width, Y / 2 + band};
    w.team2_start = {X - 1 - margin - width, Y / 2 - band};
    w.team2_end = {X - 1 - margin, Y / 2 + band};
    Rand rand(seed);
    // Initialisers in braces are evaluated left to right, so these three draws have a fixed order.
    // They come before the draws for towers and trees.
    w.fog_rgb = {uint8_t(rand.range(150, 190)), uint8_t(rand.range(200, 225)), uint8_t(rand.range(230, 250))};

    Builder b{
        m, seed, X, Y, size_z, size_z - 2, std::vector<int16_t>(size_t(X) * Y), std::vector<uint8_t>(size_t(X) * Y)};
    shape_ground(b, w);
    paint_ground(b);
    b.reserve(w.team1_start[0] - 2, w.team1_start[1] - 2, w.team1_end[0] + 2, w.team1_end[1] + 2);
    b.reserve(w.team2_start[0] - 2, w.team2_start[1] - 2, w.team2_end[0] + 2, w.team2_end[1] + 2);

    keep(b);
    for (auto [fx, fy] : {std::pair{0.33, 0.28}, std::pair{0.33, 0.72}, std::pair{0.67, 0.28}, std::pair{0.67, 0.72}}) {
        // Moves each tower off its fixed spot by up to a thirty-second of the map, 16 blocks
        // either way at 512.
        const int jx = rand.range(-X / 32, X / 32), jy = rand.range(-Y / 32, Y / 32);
        watchtower(b, int(X * fx) + jx, int(Y * fy) + jy);
    }
    // Six columns out from each box, on the side facing the centre.
    cover_line(b, w.team1_end[0] + 6, w.team1_start[1], w.team1_end[1]);
    cover_line(b, w.team2_start[0] - 6, w.team2_start[1], w.team2_end[1]);
    trees(b, rand);
    return w;
}

// Uses the keys map_settings_from_document looks up, so a generated map's settings can be read
// back; ordered_json keeps them in this order. author has to be valid UTF-8, as dump throws on
// anything else.
std::string terrain_settings_json(const GeneratedWorld& w, const Map& m, const std::string& author) {
    nlohmann::ordered_json doc;
    doc["team1_start"] = w.team1_start;
    doc["team1_end"] = w.team1_end;
    doc["team2_start"] = w.team2_start;
    doc["team2_end"] = w.team2_end;
    doc["fog_color"] = w.fog_rgb;
    doc["map_size"] = {m.size_x, m.size_y, m.size_z};
    doc["author"] = author;
    return doc.dump(4) + "\n";
}
