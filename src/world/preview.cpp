#include "world/preview.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "world/vxl_stream.h"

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

// Each channel value shaded for each height step. Steps beyond SHADE_STEPS
// either way are at the bounds already, so they share the last row. Looking
// a pixel up here spares a drawing three roundings of a product per pixel.
constexpr int SHADE_STEPS = 8;
using ShadeRow = std::array<uint8_t, 256>;

const std::array<ShadeRow, 2 * SHADE_STEPS + 1>& shade_table() {
    static const auto table = [] {
        std::array<ShadeRow, 2 * SHADE_STEPS + 1> t{};
        for (int step = -SHADE_STEPS; step <= SHADE_STEPS; ++step) {
            const double factor = std::clamp(1.0 + SHADE_PER_BLOCK * step, SHADE_MIN, SHADE_MAX);
            for (int v = 0; v < 256; ++v)
                t[size_t(step + SHADE_STEPS)][size_t(v)] =
                    uint8_t(std::clamp(std::round(double(v) * factor), 0.0, 255.0));
        }
        return t;
    }();
    return table;
}

// The colour lit or shaded by a step of the neighbour's top above (negative)
// or below (positive) the column's.
PreviewRgb shaded(uint32_t color, int step) {
    const ShadeRow& row = shade_table()[size_t(std::clamp(step, -SHADE_STEPS, SHADE_STEPS) + SHADE_STEPS)];
    return {row[(color >> 16) & 0xFF], row[(color >> 8) & 0xFF], row[color & 0xFF]};
}

void put(PreviewImage& image, int x, int y, const PreviewRgb& c) {
    uint8_t* p = &image.rgb[(size_t(y) * image.width + size_t(x)) * 3];
    p[0] = c[0], p[1] = c[1], p[2] = c[2];
}

void outline(PreviewImage& image, const PreviewBox& box, const PreviewRgb& color, uint32_t y_begin, uint32_t y_end) {
    const int64_t w = image.width, h = image.height;
    int64_t x0 = std::min(box.x0, box.x1), x1 = std::max(box.x0, box.x1);
    int64_t y0 = std::min(box.y0, box.y1), y1 = std::max(box.y0, box.y1);
    if (x1 < 0 || y1 < 0 || x0 >= w || y0 >= h) return;
    x0 = std::max<int64_t>(x0, 0), y0 = std::max<int64_t>(y0, 0);
    x1 = std::min(x1, w - 1), y1 = std::min(y1, h - 1);
    for (int64_t y = std::max<int64_t>(y0, y_begin); y <= std::min<int64_t>(y1, int64_t(y_end) - 1); ++y)
        for (int64_t x = x0; x <= x1; ++x) {
            const bool edge = x - x0 < PREVIEW_OUTLINE || x1 - x < PREVIEW_OUTLINE || y - y0 < PREVIEW_OUTLINE ||
                              y1 - y < PREVIEW_OUTLINE;
            if (edge) put(image, int(x), int(y), color);
        }
}

// The top of each column and its colour, row by row: top(x, y) gives
// {z, colour}, z -1 for a column with no solid cell. Draws rows y_begin to
// y_end - 1 of an image already sized, the boxes' outlines in them included.
template <class Top>
void draw_rows(PreviewImage& image, Top top, const std::array<PreviewBox, 2>& boxes, uint32_t y_begin, uint32_t y_end) {
    const uint32_t width = image.width;
    // Each row needs the tops of the row before it (the light falls from (0, 0)).
    std::vector<int> previous(width), current(width);
    std::vector<uint32_t> colours(width);
    if (y_begin > 0)
        for (uint32_t x = 0; x < width; ++x) previous[x] = top(int(x), int(y_begin - 1)).first;
    for (uint32_t y = y_begin; y < y_end; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const std::pair<int, uint32_t> t = top(int(x), int(y));
            current[x] = t.first;
            colours[x] = t.second;
        }
        for (uint32_t x = 0; x < width; ++x) {
            const int z = current[x];
            if (z < 0) {
                put(image, int(x), int(y), PREVIEW_EMPTY_COLOR);
                continue;
            }
            int neighbour = (x > 0 && y > 0) ? previous[x - 1] : z;
            if (neighbour < 0) neighbour = z;
            // z grows downward: a neighbour with a larger top lies lower.
            put(image, int(x), int(y), shaded(colours[x], neighbour - z));
        }
        std::swap(previous, current);
    }
    // Only the outlines' rows in the range are drawn.
    for (size_t team = 0; team < boxes.size(); ++team)
        outline(image, boxes[team], PREVIEW_BOX_COLOR[team], y_begin, y_end);
}

template <class Top>
PreviewImage draw(uint32_t width, uint32_t height, Top top, const std::array<PreviewBox, 2>& boxes) {
    PreviewImage image;
    image.width = width;
    image.height = height;
    image.rgb.assign(size_t(width) * height * 3, 0);
    draw_rows(image, top, boxes, 0, height);
    return image;
}

// The top block of column x of a stream row, as draw_rows wants it.
std::pair<int, uint32_t> stream_top(const StreamSnapshot& stream, int x, int y) {
    const StreamRow& row = *stream.rows[size_t(y)];
    const size_t begin = x == 0 ? 0 : row.ends[size_t(x) - 1];
    const size_t end = row.ends[size_t(x)];
    // A span header (length, first coloured z, last coloured z, air start),
    // then the colours as blue, green, red, unused.
    if (end - begin < 8 || row.bytes[begin + 2] < row.bytes[begin + 1]) return {-1, 0u};
    const uint8_t* c = &row.bytes[begin + 4];
    return {row.bytes[begin + 1], uint32_t(c[2]) << 16 | uint32_t(c[1]) << 8 | c[0]};
}

bool stream_drawable(const StreamSnapshot& stream) {
    if (stream.size_x == 0 || stream.rows.empty()) return false;
    for (const RowPtr& row : stream.rows)
        if (!row || row->ends.size() != stream.size_x) return false;
    return true;
}

}  // namespace

PreviewImage render_preview(const Map& m, const std::array<PreviewBox, 2>& boxes) {
    if (!m.loaded()) return PreviewImage{};
    return draw(
        m.size_x, m.size_y,
        [&](int x, int y) {
            const int z = top_of(m, x, y);
            return std::pair<int, uint32_t>{z, z < 0 ? 0u : map_get_color(m, x, y, z)};
        },
        boxes);
}

PreviewImage render_preview(const StreamSnapshot& stream, const std::array<PreviewBox, 2>& boxes) {
    if (!stream_drawable(stream)) return PreviewImage{};
    return draw(
        stream.size_x, uint32_t(stream.rows.size()), [&](int x, int y) { return stream_top(stream, x, y); }, boxes);
}

bool render_preview_rows(const StreamSnapshot& stream, const std::array<PreviewBox, 2>& boxes, uint32_t y_begin,
                         uint32_t y_end, PreviewImage& image) {
    if (!stream_drawable(stream) || image.width != stream.size_x || image.height != stream.rows.size() ||
        image.rgb.size() != size_t(image.width) * image.height * 3)
        return false;
    y_end = std::min<uint32_t>(y_end, image.height);
    if (y_begin < y_end)
        draw_rows(
            image, [&](int x, int y) { return stream_top(stream, x, y); }, boxes, y_begin, y_end);
    return true;
}
