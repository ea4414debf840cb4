/*
 * Draws a map from above into an RGB image, one pixel per column. For each row the top solid cells
 * are found first, then each pixel takes its top block's colour, brightened or darkened by the
 * height step to the diagonal neighbour at (x - 1, y - 1). The spawn boxes are drawn last, over
 * the finished terrain.
 */
#include "world/preview.h"

#include <algorithm>
#include <cmath>

namespace {

// Brightness change per block of height step to the neighbour, and its bounds.
constexpr double SHADE_PER_BLOCK = 0.08;
// The bounds are reached at a step of six blocks: five give 1.40, six would give 1.48 and are held
// at 1.45.
constexpr double SHADE_MIN = 0.55, SHADE_MAX = 1.45;

// The first solid z of the column, or -1 when it has none.
int top_of(const Map& m, int x, int y) {
    const uint32_t* col = m.column(x, y);
    for (int z = 0; z < m.size_z; ++z)
        if (col[z] & BLOCK_SOLID_BIT) return z;
    // Not 0, which is a valid top.
    return -1;
}

PreviewRgb shaded(uint32_t color, double factor) {
    auto channel = [&](int shift) {
        const double v = std::round(double((color >> shift) & 0xFF) * factor);
        return uint8_t(std::clamp(v, 0.0, 255.0));
    };
    return {channel(16), channel(8), channel(0)};
}

void put(PreviewImage& image, int x, int y, const PreviewRgb& c) {
    uint8_t* p = &image.rgb[(size_t(y) * image.width + size_t(x)) * 3];
    p[0] = c[0], p[1] = c[1], p[2] = c[2];
}

void outline(PreviewImage& image, const PreviewBox& box, const PreviewRgb& color) {
    const int64_t w = image.width, h = image.height;
    int64_t x0 = std::min(box.x0, box.x1), x1 = std::max(box.x0, box.x1);
    int64_t y0 = std::min(box.y0, box.y1), y1 = std::max(box.y0, box.y1);
    if (x1 < 0 || y1 < 0 || x0 >= w || y0 >= h) return;
    // Clipping comes before the edge test, so a box reaching past the map still gets a closed
    // outline: with x from -5 to 20 its left edge is drawn at x = 0 and 1.
    x0 = std::max<int64_t>(x0, 0), y0 = std::max<int64_t>(y0, 0);
    x1 = std::min(x1, w - 1), y1 = std::min(y1, h - 1);
    for (int64_t y = y0; y <= y1; ++y)
        for (int64_t x = x0; x <= x1; ++x) {
            const bool edge = x - x0 < PREVIEW_OUTLINE || x1 - x < PREVIEW_OUTLINE || y - y0 < PREVIEW_OUTLINE ||
                              y1 - y < PREVIEW_OUTLINE;
            if (edge) put(image, int(x), int(y), color);
        }
}

}  // namespace

PreviewImage render_preview(const Map& m, const std::array<PreviewBox, 2>& boxes) {
    PreviewImage image;
    if (!m.loaded()) return image;
    image.width = m.size_x;
    image.height = m.size_y;
    image.rgb.assign(size_t(image.width) * image.height * 3, 0);
    // Each row needs the tops of the row before it (the light falls from (0, 0)).
    std::vector<int> previous(m.size_x), current(m.size_x);
    for (int y = 0; y < m.size_y; ++y) {
        for (int x = 0; x < m.size_x; ++x) current[size_t(x)] = top_of(m, x, y);
        for (int x = 0; x < m.size_x; ++x) {
            const int top = current[size_t(x)];
            if (top < 0) {
                put(image, x, y, PREVIEW_EMPTY_COLOR);
                continue;
            }
            // Columns in the first row or column have no such neighbour and compare with
            // themselves, giving factor 1; so do those beside an empty column. With top 20 and
            // neighbour 23 the factor is 1.24.
            int neighbour = (x > 0 && y > 0) ? previous[size_t(x - 1)] : top;
            if (neighbour < 0) neighbour = top;
            // z grows downward: a neighbour with a larger top lies lower.
            const double factor = std::clamp(1.0 + SHADE_PER_BLOCK * (neighbour - top), SHADE_MIN, SHADE_MAX);
            put(image, x, y, shaded(map_get_color(m, x, y, top), factor));
        }
        // The old row's buffer can be reused without clearing, as the next pass overwrites all of
        // it.
        std::swap(previous, current);
    }
    for (size_t team = 0; team < boxes.size(); ++team) outline(image, boxes[team], PREVIEW_BOX_COLOR[team]);
    return image;
}
