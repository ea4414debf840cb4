// A top-down picture of a map for operators: one pixel per column, the colour
// of its top block shaded by the relief, and the two spawn boxes outlined.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "world/map.h"

struct StreamSnapshot;

using PreviewRgb = std::array<uint8_t, 3>;  // red, green, blue

// A spawn box by two opposite corners, given either way round.
struct PreviewBox {
    int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool operator==(const PreviewBox&) const = default;
};

// Outline colours of team 0's and team 1's boxes, apart from any terrain colour.
constexpr std::array<PreviewRgb, 2> PREVIEW_BOX_COLOR{{{0x20, 0x60, 0xFF}, {0xFF, 0x30, 0x20}}};
// A column without a single solid cell.
constexpr PreviewRgb PREVIEW_EMPTY_COLOR{0x00, 0x00, 0x00};
// Width of a box outline in pixels, drawn inside the box.
constexpr int PREVIEW_OUTLINE = 2;

struct PreviewImage {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb;  // rows from y = 0 down, 3 bytes a pixel

    PreviewRgb at(uint32_t x, uint32_t y) const {
        const size_t i = (size_t(y) * width + x) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
};

// Pixel (x, y) shows column (x, y). A column as high as its neighbour towards
// (0, 0) keeps its block's colour exactly; one standing higher is lit, one
// lower is in shade, more so the larger the step. Boxes are clipped to the
// map; team 1's is drawn over team 0's where they meet.
PreviewImage render_preview(const Map& m, const std::array<PreviewBox, 2>& boxes);

// The same picture drawn from the map's VXL stream as it stood in a snapshot
// (world/vxl_stream.h), so that it can be drawn off the loop: each column's
// first span starts at its top block, with that block's colour first.
PreviewImage render_preview(const StreamSnapshot& stream, const std::array<PreviewBox, 2>& boxes);
// Draws rows y_begin to y_end - 1 of such a picture again, into an image of
// the stream's size (the rest left as it is): false when the sizes differ.
bool render_preview_rows(const StreamSnapshot& stream, const std::array<PreviewBox, 2>& boxes, uint32_t y_begin,
                         uint32_t y_end, PreviewImage& image);
