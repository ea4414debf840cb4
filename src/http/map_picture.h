// The status page's picture of the map: drawn from a snapshot of the map's
// stream and encoded as PNG, off the loop.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/jobs.h"
#include "http/snapshot.h"
#include "world/preview.h"
#include "world/vxl_stream.h"

// An 8-bit RGB PNG of the image; empty when it has no pixels or encoding failed.
std::vector<uint8_t> encode_png(const PreviewImage& image);

class MapPictureJob final : public Job {
  public:
    MapPictureJob(std::shared_ptr<const StreamSnapshot> stream, const std::array<PreviewBox, 2>& boxes)
        : stream_(std::move(stream)), boxes_(boxes) {}
    void run() override;
    // Once done(): the picture, or null when nothing could be drawn.
    const std::shared_ptr<const MapPicture>& result() const { return result_; }

  private:
    std::shared_ptr<const StreamSnapshot> stream_;
    std::array<PreviewBox, 2> boxes_;
    std::shared_ptr<const MapPicture> result_;
};
