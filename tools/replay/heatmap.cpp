#include "heatmap.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

void blend(PreviewImage& image, uint32_t x, uint32_t y, const PreviewRgb& color, float weight) {
    uint8_t* p = image.rgb.data() + (size_t(y) * image.width + x) * 3;
    for (int i = 0; i < 3; ++i) p[i] = uint8_t(std::lround(float(p[i]) * (1.0f - weight) + float(color[i]) * weight));
}

// Half the picture, plus half again for each tenfold more changes than one.
float change_weight(uint32_t count) { return std::min(1.0f, 0.5f + 0.5f * std::log10(float(count)) / 2.0f); }

}  // namespace

PreviewImage render_heatmap(const RecordingScan& scan) {
    const Map& map = scan.start_map;
    if (!map.loaded()) return {};
    // Boxes off the map: the recording does not say where the spawn boxes were.
    const PreviewBox nowhere{-2, -2, -1, -1};
    PreviewImage image = render_preview(map, {nowhere, nowhere});
    const uint32_t w = image.width, h = image.height;

    std::vector<uint32_t> built(size_t(w) * h), taken(size_t(w) * h);
    for (const BlockChange& c : scan.changes) {
        if (c.cell.x < 0 || c.cell.y < 0 || uint32_t(c.cell.x) >= w || uint32_t(c.cell.y) >= h) continue;
        auto& count = (c.built ? built : taken)[size_t(c.cell.y) * w + uint32_t(c.cell.x)];
        if (count < UINT32_MAX) count++;
    }
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const size_t i = size_t(y) * w + x;
            if (taken[i]) blend(image, x, y, HEATMAP_TAKEN_COLOR, change_weight(taken[i]));
            if (built[i]) blend(image, x, y, HEATMAP_BUILT_COLOR, change_weight(built[i]));
        }

    for (const MatchEvent& e : scan.events) {
        if (e.kind != MatchEvent::Kind::Kill || !e.where) continue;
        const float fx = e.where->x, fy = e.where->y;
        if (!(fx >= 0.0f && fy >= 0.0f && fx < float(w) && fy < float(h))) continue;
        const int64_t cx = int64_t(fx), cy = int64_t(fy);
        for (int64_t y = cy - 1; y <= cy + 1; ++y)
            for (int64_t x = cx - 1; x <= cx + 1; ++x)
                if (x >= 0 && y >= 0 && x < int64_t(w) && y < int64_t(h))
                    blend(image, uint32_t(x), uint32_t(y), HEATMAP_DEATH_COLOR, x == cx && y == cy ? 1.0f : 0.6f);
    }
    return image;
}
