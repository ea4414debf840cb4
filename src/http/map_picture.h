// The status page's picture of the map: drawn from a snapshot of the map's
// stream and encoded as PNG, off the loop. The picture is kept in bands of
// rows, each compressed on its own, so that a drawing after a few blocks
// changed draws and compresses only the bands those changes reach.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/jobs.h"
#include "http/snapshot.h"
#include "world/preview.h"
#include "world/vxl_stream.h"

// Rows of the picture in one separately compressed band.
constexpr uint32_t PICTURE_BAND_ROWS = 8;

// What one drawing leaves for the next.
struct PictureBands {
    struct Band {
        std::vector<uint8_t> deflated;  // raw deflate, ending on a byte boundary, not final
        uint32_t adler = 1;             // Adler-32 of the band's filtered rows
        size_t raw = 0;                 // their length
        uint32_t crc = 0;               // CRC-32 of deflated, for the chunk's
    };
    std::shared_ptr<const StreamSnapshot> stream;  // the one last drawn
    std::array<PreviewBox, 2> boxes{};
    PreviewImage image;
    std::vector<Band> bands;
    uint64_t bands_compressed = 0;  // since the first drawing (tests, benchmarks)
};

// An 8-bit RGB PNG of the image; empty when it has no pixels or encoding failed.
std::vector<uint8_t> encode_png(const PreviewImage& image);

class MapPictureJob final : public Job {
  public:
    // bands is shared from one drawing to the next; only one job may use it at a time.
    MapPictureJob(std::shared_ptr<const StreamSnapshot> stream, const std::array<PreviewBox, 2>& boxes,
                  std::shared_ptr<PictureBands> bands)
        : stream_(std::move(stream)), boxes_(boxes), bands_(std::move(bands)) {}
    void run() override;
    // Once done(): the picture, or null when nothing could be drawn.
    const std::shared_ptr<const MapPicture>& result() const { return result_; }

  private:
    std::shared_ptr<const StreamSnapshot> stream_;
    std::array<PreviewBox, 2> boxes_;
    std::shared_ptr<PictureBands> bands_;
    std::shared_ptr<const MapPicture> result_;
};
