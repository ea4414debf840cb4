// The replay tool's reading of a recording from arbitrary records. The first
// byte gives the length of the header's JSON, taken from the bytes after it;
// the rest is the record stream as it lies inside the compressed frames,
// written behind the header in two frames (the second from its middle on).
// The file goes through the summary, the heat map and the start of a
// playback, which must hold up whatever the records say.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_quiet.h"
#include "heatmap.h"
#include "playback.h"
#include "recording/format.h"
#include "scan.h"
#include "summary.h"

namespace {

// Worlds larger than this make every run slow without reaching more code.
constexpr uint64_t FUZZ_MAX_CELLS = uint64_t(1) << 16;

bool worlds_small(const uint8_t* data, size_t size) {
    size_t at = 0;
    while (size - at >= 9) {
        const uint8_t kind = data[at];
        const uint32_t length = uint32_t(data[at + 5]) | (uint32_t(data[at + 6]) << 8) |
                                (uint32_t(data[at + 7]) << 16) | (uint32_t(data[at + 8]) << 24);
        at += 9;
        if (kind == uint8_t(RecordKind::Map) && size - at >= 6) {
            const uint64_t x = data[at] | (data[at + 1] << 8), y = data[at + 2] | (data[at + 3] << 8),
                           z = data[at + 4] | (data[at + 5] << 8);
            if (x * y * z > FUZZ_MAX_CELLS) return false;
        }
        if (length > size - at) break;
        at += length;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int fd = [] {
        fuzz_quiet_log();
        return memfd_create("recording", 0);
    }();
    if (fd < 0 || size == 0) return 0;
    const size_t json_length = std::min<size_t>(data[0], size - 1);
    const uint8_t* records = data + 1 + json_length;
    const size_t records_size = size - 1 - json_length;
    if (!worlds_small(records, records_size)) return 0;

    RecordingHeader header;
    header.json.assign(reinterpret_cast<const char*>(data + 1), json_length);
    if (header.json.empty()) header.json = "{}";
    std::vector<uint8_t> file = encode_recording_header(header);
    RecordCompressor compressor;
    const size_t half = records_size / 2;
    compressor.feed({records, half}, file);
    compressor.end_frame(file);
    compressor.feed({records + half, records_size - half}, file);
    compressor.end_frame(file);

    if (ftruncate(fd, 0) != 0 || pwrite(fd, file.data(), file.size(), 0) != ssize_t(file.size())) return 0;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);

    RecordingScan scan;
    std::string error;
    if (scan_recording(path, scan, error, true)) {
        const std::string text = summary_text(path, scan);
        if (text.empty()) abort();
        const PreviewImage image = render_heatmap(scan);
        if (scan.have_map && (image.width != scan.size_x || image.height != scan.size_y)) abort();
    }
    StartPoint start;
    if (find_start(path, size % 30000, start, error)) {
        RecordStream stream;
        if (stream.open(path, start))
            for (int i = 0; i < 10000 && stream.peek(); ++i) {
                for_viewer(stream.peek()->payload, start);
                stream.pop();
            }
    }
    return 0;
}
