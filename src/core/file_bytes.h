// Whole-file reads of the settings files (config.json, the per-map .json,
// Bans.json). Only a regular file is read: a directory, a FIFO (whose open
// would wait for a writer) or a device gives an error instead.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

struct FileError {
    bool missing = false;  // there is no such file
    std::string text;      // the reason, as the system or the check words it
};

// The file's bytes, or nullopt with the reason in error (when given). A file
// longer than max_bytes is refused.
std::optional<std::string> read_file_bytes(const std::string& path, size_t max_bytes, FileError* error = nullptr);
