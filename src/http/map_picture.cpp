#include "http/map_picture.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr uint8_t PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// Fast enough to draw a changing map every second; PNG's "Sub" filter makes
// terrain compress well even so.
constexpr int PICTURE_LEVEL = 1;
constexpr uint8_t FILTER_SUB = 1;

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

void put_chunk(std::vector<uint8_t>& out, const char type[5], const uint8_t* data, size_t length) {
    put_u32(out, uint32_t(length));
    const size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    if (length) out.insert(out.end(), data, data + length);
    put_u32(out, uint32_t(crc32(0, out.data() + start, uInt(out.size() - start))));
}

// A raw deflate stream, reset for every band.
class BandCompressor {
  public:
    BandCompressor() { ok_ = deflateInit2(&z_, PICTURE_LEVEL, Z_DEFLATED, -15, 8, Z_FILTERED) == Z_OK; }
    ~BandCompressor() {
        if (ok_) deflateEnd(&z_);
    }
    BandCompressor(const BandCompressor&) = delete;
    BandCompressor& operator=(const BandCompressor&) = delete;

    // Rows y_begin to y_end - 1 of the image, each after its filter byte.
    bool compress(const PreviewImage& image, uint32_t y_begin, uint32_t y_end, PictureBands::Band& band) {
        if (!ok_) return false;
        const size_t row_bytes = size_t(image.width) * 3;
        raw_.resize((row_bytes + 1) * (y_end - y_begin));
        uint8_t* out = raw_.data();
        for (uint32_t y = y_begin; y < y_end; ++y) {
            const uint8_t* row = &image.rgb[size_t(y) * row_bytes];
            *out++ = FILTER_SUB;
            // The first pixel has none to its left; the rest, in a loop without branches.
            for (size_t i = 0; i < std::min<size_t>(3, row_bytes); ++i) out[i] = row[i];
            for (size_t i = 3; i < row_bytes; ++i) out[i] = uint8_t(row[i] - row[i - 3]);
            out += row_bytes;
        }
        if (deflateReset(&z_) != Z_OK) return false;
        band.deflated.resize(deflateBound(&z_, uLong(raw_.size())) + 16);
        z_.next_in = raw_.data();
        z_.avail_in = uInt(raw_.size());
        z_.next_out = band.deflated.data();
        z_.avail_out = uInt(band.deflated.size());
        // A sync flush ends the band on a byte boundary, so bands follow one another as they are.
        if (deflate(&z_, Z_SYNC_FLUSH) != Z_OK || z_.avail_in != 0 || z_.avail_out == 0) return false;
        band.deflated.resize(band.deflated.size() - z_.avail_out);
        band.adler = uint32_t(adler32(1, raw_.data(), uInt(raw_.size())));
        band.raw = raw_.size();
        band.crc = uint32_t(crc32(0, band.deflated.data(), uInt(band.deflated.size())));
        return true;
    }

  private:
    z_stream z_{};
    bool ok_ = false;
    std::vector<uint8_t> raw_;
};

// The file in one go: the bands are copied once, into their place in the
// IDAT chunk, whose CRC comes from theirs, so that only the changed bands'
// bytes are ever read again.
std::vector<uint8_t> assemble(const PreviewImage& image, const std::vector<PictureBands::Band>& bands) {
    size_t deflated = 0;
    for (const auto& band : bands) deflated += band.deflated.size();
    uint32_t adler = 1;
    for (const auto& band : bands) adler = uint32_t(adler32_combine(adler, band.adler, z_off_t(band.raw)));
    // The zlib header (deflate, 32 KB window), and after the bands an empty
    // final stored block to end the stream, then the Adler-32 of the rows.
    const uint8_t zlib_header[2] = {0x78, 0x01};
    uint8_t trailer[9] = {0x01, 0x00, 0x00, 0xFF, 0xFF};
    for (int i = 0; i < 4; ++i) trailer[5 + i] = uint8_t(adler >> (24 - 8 * i));
    const size_t idat = sizeof zlib_header + deflated + sizeof trailer;

    std::vector<uint8_t> png(PNG_SIGNATURE, PNG_SIGNATURE + sizeof PNG_SIGNATURE);
    png.reserve(sizeof PNG_SIGNATURE + 25 + 12 + idat + 12);
    std::vector<uint8_t> header;
    put_u32(header, image.width);
    put_u32(header, image.height);
    for (uint8_t b : {8, 2, 0, 0, 0}) header.push_back(b);  // 8-bit RGB, deflate, adaptive filters, no interlace
    put_chunk(png, "IHDR", header.data(), header.size());

    put_u32(png, uint32_t(idat));
    const size_t start = png.size();
    png.insert(png.end(), {'I', 'D', 'A', 'T'});
    png.insert(png.end(), zlib_header, zlib_header + sizeof zlib_header);
    uint32_t crc = uint32_t(crc32(0, png.data() + start, uInt(png.size() - start)));
    for (const auto& band : bands) {
        png.insert(png.end(), band.deflated.begin(), band.deflated.end());
        crc = uint32_t(crc32_combine(crc, band.crc, z_off_t(band.deflated.size())));
    }
    png.insert(png.end(), trailer, trailer + sizeof trailer);
    put_u32(png, uint32_t(crc32(crc, trailer, sizeof trailer)));
    put_chunk(png, "IEND", nullptr, 0);
    return png;
}

uint32_t band_count(uint32_t height) { return (height + PICTURE_BAND_ROWS - 1) / PICTURE_BAND_ROWS; }

// Compresses the marked bands again (all of them when the list is empty or
// of another size) and assembles the file; empty on failure.
std::vector<uint8_t> encode_bands(const PreviewImage& image, std::vector<PictureBands::Band>& bands,
                                  const std::vector<bool>& dirty, uint64_t& compressed) {
    if (image.width == 0 || image.height == 0) return {};
    BandCompressor compressor;
    bands.resize(band_count(image.height));
    for (uint32_t b = 0; b < bands.size(); ++b) {
        if (!dirty[b]) continue;
        const uint32_t y_begin = b * PICTURE_BAND_ROWS;
        if (!compressor.compress(image, y_begin, std::min(y_begin + PICTURE_BAND_ROWS, image.height), bands[b]))
            return {};
        compressed++;
    }
    return assemble(image, bands);
}

}  // namespace

std::vector<uint8_t> encode_png(const PreviewImage& image) {
    std::vector<PictureBands::Band> bands;
    uint64_t compressed = 0;
    return encode_bands(image, bands, std::vector<bool>(band_count(image.height), true), compressed);
}

void MapPictureJob::run() {
    PictureBands& kept = *bands_;
    const StreamSnapshot& stream = *stream_;
    const uint32_t height = uint32_t(stream.rows.size());
    const bool same_layout = kept.stream && kept.stream->generation == stream.generation &&
                             kept.stream->rows.size() == stream.rows.size() && kept.stream->size_x == stream.size_x &&
                             kept.boxes == boxes_ && kept.image.height == height && !kept.bands.empty();
    std::vector<bool> dirty(band_count(height), !same_layout);
    if (same_layout) {
        // A stream row is replaced only when its columns changed; a changed
        // row also shades the row after it.
        for (uint32_t y = 0; y < height; ++y) {
            if (kept.stream->rows[y] == stream.rows[y]) continue;
            dirty[y / PICTURE_BAND_ROWS] = true;
            if (y + 1 < height) dirty[(y + 1) / PICTURE_BAND_ROWS] = true;
        }
        // Bands marked one after another are drawn in one go, each row's
        // neighbours above then read once.
        for (uint32_t b = 0; b < dirty.size(); ++b) {
            if (!dirty[b]) continue;
            uint32_t end = b + 1;
            while (end < dirty.size() && dirty[end]) ++end;
            render_preview_rows(stream, boxes_, b * PICTURE_BAND_ROWS, end * PICTURE_BAND_ROWS, kept.image);
            b = end;
        }
    } else {
        kept.image = render_preview(stream, boxes_);
        kept.bands.clear();
    }
    kept.stream = stream_;
    kept.boxes = boxes_;
    auto picture = std::make_shared<MapPicture>();
    picture->generation = stream.generation;
    picture->version = stream.version;
    picture->png = encode_bands(kept.image, kept.bands, dirty, kept.bands_compressed);
    stream_.reset();
    if (picture->png.empty()) {
        kept.stream.reset();  // the next drawing starts afresh
        return;
    }
    result_ = std::move(picture);
}
