// Writing a preview as an 8-bit RGB PNG file.
#pragma once

#include <string>

#include "world/preview.h"

// Written beside the target and renamed over it. False, with the reason in
// error, when the file cannot be written.
bool write_png(const std::string& path, const PreviewImage& image, std::string& error);
