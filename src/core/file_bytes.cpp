/*
 * Opens a file once, checks type and size on that descriptor, then reads to the end, holding the
 * size limit again after each block; failures leave through fail.
 */
#include "core/file_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Returns nullopt so that a caller can report and leave in one statement; a null error drops the
// reason.
std::nullopt_t fail(FileError* error, std::string text, bool missing = false) {
    if (error) *error = FileError{missing, std::move(text)};
    return std::nullopt;
}

// Closes the descriptor on every way out.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

std::optional<std::string> read_file_bytes(const std::string& path, size_t max_bytes, FileError* error) {
    // Non-blocking, so that opening a FIFO does not wait for a writer.
    Descriptor file{open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (file.fd < 0) return fail(error, std::strerror(errno), errno == ENOENT);
    struct stat st {};
    // Asks the descriptor, not the path, so the checks hold for the file being read even if the
    // path is replaced meanwhile.
    if (fstat(file.fd, &st) != 0) return fail(error, std::strerror(errno));
    if (S_ISDIR(st.st_mode)) return fail(error, std::strerror(EISDIR));
    if (!S_ISREG(st.st_mode)) return fail(error, "not a regular file");
    // The sign is tested first, as a negative size would turn huge in the cast; exactly max_bytes
    // passes.
    if (st.st_size < 0 || size_t(st.st_size) > max_bytes)
        return fail(error, "larger than " + std::to_string(max_bytes) + " bytes");

    std::string bytes;
    bytes.reserve(size_t(st.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t n = read(file.fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(error, std::strerror(errno));
        }
        if (n == 0) break;
        // Overshoots max_bytes by at most one buffer, 65536 bytes, before the check below refuses.
        bytes.append(buffer, size_t(n));
        // It may have grown since it was measured.
        if (bytes.size() > max_bytes) return fail(error, "larger than " + std::to_string(max_bytes) + " bytes");
    }
    return bytes;
}
