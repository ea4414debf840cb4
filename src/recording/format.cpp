/*
 * Writes and reads the recording format: a plain header, then records packed into zstd frames. For
 * writing, the header and record encoders append raw bytes to a vector, and the compressor takes
 * record bytes through any number of feeds before a frame is closed. For reading, a successful
 * open comes first; each next() then pulls file bytes through the decompressor into one buffer and
 * cuts a record from its front. Both sides stay stopped after a failure: the compressor refuses
 * further work and the reader returns no more records.
 */
#include "recording/format.h"

#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

namespace {

// The largest window a reader accepts: a hostile file cannot make it reserve
// more. The compressor stays at or below it (levels up to 19 use at most 8 MB).
constexpr int READER_WINDOW_LOG_MAX = 24;
// Levels 20 to 22 use windows of 32 MB and more, which a reader limited to 2^24 bytes (16 MB)
// refuses, so raising this means raising the reader's limit too.
constexpr int COMPRESSOR_LEVEL_MAX = 19;
// 1 + 4 + 4, as append_record() writes them; next() reads them at offsets 0, 1 and 5.
constexpr size_t RECORD_HEAD_BYTES = 9;  // kind, time, length

// Low byte first whatever the machine's byte order: 0x0102 becomes 02 01.
void put_u16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(uint8_t(v >> shift));
}

uint16_t get_u16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

uint32_t get_u32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// unique_ptr does not call its deleter on null, so fclose never gets a null file.
struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

struct CCtxFree {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

struct DCtxFree {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

}  // namespace

// The JSON must be at most MAX_HEADER_JSON bytes: the length is written unchecked, and open()
// answers BadHeader to a longer one.
std::vector<uint8_t> encode_recording_header(const RecordingHeader& header) {
    std::vector<uint8_t> out(RECORDING_MAGIC.begin(), RECORDING_MAGIC.end());
    put_u16(out, header.major);
    put_u16(out, header.minor);
    put_u32(out, uint32_t(header.json.size()));
    out.insert(out.end(), header.json.begin(), header.json.end());
    return out;
}

// A Packet record at 1000 ms with 3 payload bytes becomes 02, E8 03 00 00, 03 00 00 00 and the
// payload, 12 bytes in all. The payload must not exceed MAX_RECORD_PAYLOAD, or the reader takes
// the record for damage.
void append_record(std::vector<uint8_t>& out, RecordKind kind, uint32_t time_ms, std::span<const uint8_t> payload) {
    out.push_back(uint8_t(kind));
    put_u32(out, time_ms);
    put_u32(out, uint32_t(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
}

// ---- compression ----

struct RecordCompressor::State {
    std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx;
    bool frame_open = false;  // bytes fed since the last end_frame
    // Never cleared once set. It also keeps feed() and end_frame() away from a null cctx.
    bool failed = false;
};

// A constructor has no result to return, so a failed setup shows as false from the first feed() or
// end_frame().
RecordCompressor::RecordCompressor(int level) : state_(std::make_unique<State>()) {
    state_->cctx.reset(ZSTD_createCCtx());
    if (!state_->cctx) {
        state_->failed = true;
        return;
    }
    level = std::min(level, COMPRESSOR_LEVEL_MAX);
    // The checksum ends each frame, so altered content shows up as a decompression error in the
    // reader.
    if (ZSTD_isError(ZSTD_CCtx_setParameter(state_->cctx.get(), ZSTD_c_compressionLevel, level)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(state_->cctx.get(), ZSTD_c_checksumFlag, 1)))
        state_->failed = true;
}

RecordCompressor::~RecordCompressor() = default;

namespace {

// Runs one compression step to completion for the given directive, growing out.
bool compress_into(ZSTD_CCtx* cctx, std::span<const uint8_t> data, ZSTD_EndDirective mode, std::vector<uint8_t>& out) {
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    const size_t chunk = ZSTD_CStreamOutSize();
    for (;;) {
        // Room for one chunk is added, then cut back to what zstd wrote, so out holds no filler
        // even after an error. The pointer is taken anew each round because resize may move the
        // bytes.
        size_t old = out.size();
        out.resize(old + chunk);
        ZSTD_outBuffer buf{out.data() + old, chunk, 0};
        size_t left = ZSTD_compressStream2(cctx, &buf, &in, mode);
        out.resize(old + buf.pos);
        if (ZSTD_isError(left)) return false;
        // continue: done once the input is taken; end: done once flushed.
        if (mode == ZSTD_e_continue ? in.pos == in.size : left == 0) return true;
    }
}

}  // namespace

// True does not mean out has grown: zstd may keep the input in its own buffers until a later
// feed() or end_frame().
bool RecordCompressor::feed(std::span<const uint8_t> data, std::vector<uint8_t>& out) {
    if (state_->failed) return false;
    if (data.empty()) return true;
    state_->frame_open = true;
    if (!compress_into(state_->cctx.get(), data, ZSTD_e_continue, out)) state_->failed = true;
    return !state_->failed;
}

bool RecordCompressor::end_frame(std::vector<uint8_t>& out) {
    if (state_->failed) return false;
    // No empty frames: a close with nothing fed writes nothing.
    if (!state_->frame_open) return true;
    state_->frame_open = false;
    // The context keeps its level and checksum setting after the end, and the next feed() starts a
    // new frame with them.
    if (!compress_into(state_->cctx.get(), {}, ZSTD_e_end, out)) state_->failed = true;
    return !state_->failed;
}

// ---- reading ----

struct RecordingReader::State {
    std::unique_ptr<FILE, FileCloser> file;
    std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx;
    RecordingHeader header;
    // Backs `in`, which points into it, so it is refilled only once `in` is used up.
    std::vector<uint8_t> in_buf;
    ZSTD_inBuffer in{nullptr, 0, 0};
    // Decompressed bytes not yet returned; `start` is where they begin.
    std::vector<uint8_t> buf;
    size_t start = 0;
    bool frame_open = false;  // inside a frame: more compressed bytes are due
    bool out_full = false;    // the last step filled its output: it may hold more
    bool at_end = false, cut_short = false, damaged = false;

    size_t available() const { return buf.size() - start; }

    // Decompresses more bytes into buf; false at the end of the file or on
    // damage (the flags tell which).
    bool fill() {
        // Drop what was already returned, so buf holds a record and a chunk.
        if (start > 0) {
            buf.erase(buf.begin(), buf.begin() + ptrdiff_t(start));
            start = 0;
        }
        const size_t chunk = ZSTD_DStreamOutSize();
        for (;;) {
            // After a full output the decoder may still hold bytes, so it is called again before
            // more input is read; otherwise the end of the file could hide them.
            if (in.pos == in.size && !out_full) {
                size_t got = std::fread(in_buf.data(), 1, in_buf.size(), file.get());
                if (got == 0) return false;
                in = ZSTD_inBuffer{in_buf.data(), got, 0};
            }
            size_t old = buf.size();
            buf.resize(old + chunk);
            ZSTD_outBuffer out{buf.data() + old, chunk, 0};
            size_t hint = ZSTD_decompressStream(dctx.get(), &out, &in);
            buf.resize(old + out.pos);
            if (ZSTD_isError(hint)) {
                damaged = true;
                return false;
            }
            // zstd returns 0 only when a frame is fully decoded and flushed.
            frame_open = hint != 0;
            out_full = out.pos == out.size;
            // A step can take input and yield nothing, as with a bare frame header; the loop then
            // goes on, so true always means new bytes.
            if (out.pos > 0) return true;
        }
    }

    // Makes at least n bytes available; false when the stream stopped first.
    bool want(size_t n) {
        while (available() < n) {
            if (!fill()) {
                at_end = true;
                // With 4 bytes left of a 9-byte record head the file was cut short; with none left
                // and the last frame closed it ended cleanly.
                if (!damaged) cut_short = available() > 0 || frame_open;
                return false;
            }
        }
        return true;
    }
};

RecordingReader::RecordingReader() : state_(std::make_unique<State>()) {}
RecordingReader::~RecordingReader() = default;

RecordingOpenError RecordingReader::open(const std::string& path) {
    // A fresh state lets one reader open several files in turn, with no flags or bytes left from
    // the last.
    state_ = std::make_unique<State>();
    State& s = *state_;
    s.at_end = true;  // until the header is read
    s.file.reset(std::fopen(path.c_str(), "rb"));
    if (!s.file) return RecordingOpenError::Unopenable;

    uint8_t head[RECORDING_MAGIC.size() + 8];
    if (std::fread(head, 1, sizeof head, s.file.get()) != sizeof head ||
        std::memcmp(head, RECORDING_MAGIC.data(), RECORDING_MAGIC.size()) != 0)
        return RecordingOpenError::NotARecording;
    const uint8_t* p = head + RECORDING_MAGIC.size();
    s.header.major = get_u16(p);
    s.header.minor = get_u16(p + 2);
    uint32_t json_len = get_u32(p + 4);
    // Checked before the JSON, whose rules a newer major may have changed. The length is checked
    // next, before resize, so a false one cannot reserve more than 1 MiB.
    if (s.header.major > RECORDING_MAJOR) return RecordingOpenError::NewerMajor;
    if (json_len > MAX_HEADER_JSON) return RecordingOpenError::BadHeader;
    s.header.json.resize(json_len);
    if (std::fread(s.header.json.data(), 1, json_len, s.file.get()) != json_len)
        return RecordingOpenError::NotARecording;
    // Only the syntax is checked; a missing field is not noticed here.
    if (!nlohmann::json::accept(s.header.json)) return RecordingOpenError::BadHeader;

    s.dctx.reset(ZSTD_createDCtx());
    if (!s.dctx || ZSTD_isError(ZSTD_DCtx_setParameter(s.dctx.get(), ZSTD_d_windowLogMax, READER_WINDOW_LOG_MAX)))
        return RecordingOpenError::Unopenable;
    s.in_buf.resize(ZSTD_DStreamInSize());
    s.at_end = false;
    return RecordingOpenError::None;
}

const RecordingHeader& RecordingReader::header() const { return state_->header; }

std::optional<Record> RecordingReader::next() {
    State& s = *state_;
    if (s.at_end) return std::nullopt;
    if (!s.want(RECORD_HEAD_BYTES)) return std::nullopt;
    const uint8_t* p = s.buf.data() + s.start;
    Record record;
    record.kind = p[0];
    record.time_ms = get_u32(p + 1);
    uint32_t length = get_u32(p + 5);
    // Checked before the payload is awaited, so a false length does not make want() buffer up to 4
    // GB.
    if (length > MAX_RECORD_PAYLOAD) {
        s.at_end = s.damaged = true;
        return std::nullopt;
    }
    // The head is not consumed yet, so the count includes it.
    if (!s.want(RECORD_HEAD_BYTES + length)) return std::nullopt;
    // Taken again because fill() may have moved the buffer's contents and reset start.
    p = s.buf.data() + s.start + RECORD_HEAD_BYTES;
    record.payload.assign(p, p + length);
    // Moves only past a whole record; the bytes themselves are dropped by the next fill().
    s.start += RECORD_HEAD_BYTES + length;
    return record;
}

bool RecordingReader::cut_short() const { return state_->cut_short; }
bool RecordingReader::damaged() const { return state_->damaged; }
