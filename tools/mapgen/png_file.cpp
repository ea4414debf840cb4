/*
 * Encodes a rendered preview with libpng's simplified API into a temporary file, then moves it
 * into place, so a failed write leaves an earlier image untouched.
 */
#include "png_file.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

bool write_png(const std::string& path, const PreviewImage& image, std::string& error) {
    if (image.width == 0 || image.height == 0) {
        error = "the map has no cells to draw";
        return false;
    }
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = image.width;
    png.height = image.height;
    png.format = PNG_FORMAT_RGB;
    const std::string tmp = path + ".tmp";
    // A row stride of 0 means tightly packed rows, so image.rgb must hold width * height * 3
    // bytes.
    if (!png_image_write_to_file(&png, tmp.c_str(), 0, image.rgb.data(), 0, nullptr)) {
        error = std::string("cannot write ") + tmp + ": " + png.message;
        png_image_free(&png);
        std::remove(tmp.c_str());
        return false;
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}
