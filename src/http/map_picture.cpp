#include "http/map_picture.h"

#include <png.h>

std::vector<uint8_t> encode_png(const PreviewImage& image) {
    if (image.width == 0 || image.height == 0) return {};
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = image.width;
    png.height = image.height;
    png.format = PNG_FORMAT_RGB;
    // Asked for its size first, then written into a buffer of that size.
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.rgb.data(), 0, nullptr)) {
        png_image_free(&png);
        return {};
    }
    std::vector<uint8_t> bytes(size);
    if (!png_image_write_to_memory(&png, bytes.data(), &size, 0, image.rgb.data(), 0, nullptr)) {
        png_image_free(&png);
        return {};
    }
    bytes.resize(size);
    return bytes;
}

void MapPictureJob::run() {
    auto picture = std::make_shared<MapPicture>();
    picture->generation = stream_->generation;
    picture->version = stream_->version;
    picture->png = encode_png(render_preview(*stream_, boxes_));
    stream_.reset();
    if (!picture->png.empty()) result_ = std::move(picture);
}
