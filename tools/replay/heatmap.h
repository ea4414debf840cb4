// The map from above (world/preview.h) with the match drawn over it: where
// victims died, and the cells built and taken. One pixel per column.
#pragma once

#include <string>

#include "scan.h"
#include "world/preview.h"

constexpr PreviewRgb HEATMAP_DEATH_COLOR{0xFF, 0x00, 0x00};
constexpr PreviewRgb HEATMAP_BUILT_COLOR{0xFF, 0xFF, 0x00};
constexpr PreviewRgb HEATMAP_TAKEN_COLOR{0x00, 0xFF, 0xFF};

// A scan made with its world kept. Block changes are blended in by how often
// a column changed; each death is a 3 x 3 mark centred on the column.
PreviewImage render_heatmap(const RecordingScan& scan);
