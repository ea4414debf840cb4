#include "core/map_cache.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "log/log.h"
#include "protocol/packets.h"
#include "world/map.h"

struct Compressor {
    z_stream stream{};
    bool initialised = false;
    ~Compressor() {
        // Harmless on a stream that deflateEnd already released.
        if (initialised) deflateEnd(&stream);
    }
};

MapCache::MapCache() : pieces(make_piece_cache()) {}
MapCache::~MapCache() = default;

namespace {

// Makes the compressor ready for a new stream. False when zlib could not set one up.
bool prepare_compressor(MapCache& cache) {
    if (cache.compressor) {
        log_failure("Compressor is already initialized");
        // A stream left over from a failure is reset before use; one that
        // cannot be reset is built again.
        Compressor& c = *cache.compressor;
        if (c.initialised && deflateReset(&c.stream) == Z_OK) return true;
        if (c.initialised) deflateEnd(&c.stream);
        c.stream = z_stream{};
        c.initialised = false;
    } else {
        cache.compressor = std::make_unique<Compressor>();
    }
    Compressor& c = *cache.compressor;
    if (deflateInit(&c.stream, MAP_COMPRESSION_LEVEL) != Z_OK) {
        log_failure("Failed to initialize compressor");
        return false;
    }
    c.initialised = true;
    return true;
}

OutPacket chunk_packet(std::string bytes) {
    pkt::MapChunkPacket chunk;
    chunk.data.value = std::move(bytes);
    return build_packet(chunk);
}

}  // namespace

CompressedMap compress_map_bytes(MapCache& cache, const uint8_t* data, size_t length) {
    CompressedMap out;
    cache.compressions++;
    const bool ready = prepare_compressor(cache) && length <= UINT_MAX;
    if (!ready) {
        log_failure("Failed to compress data");
        out.ok = false;
        return out;
    }
    z_stream& zs = cache.compressor->stream;
    zs.next_in = const_cast<Bytef*>(data);
    zs.avail_in = uInt(length);
    // Each call gets a fresh buffer; the first one that is not filled to the
    // end holds the end of the stream, so an exact multiple of the chunk size
    // ends with an empty chunk.
    for (;;) {
        std::string buffer(MAP_CHUNK_SIZE, '\0');
        zs.next_out = reinterpret_cast<Bytef*>(buffer.data());
        zs.avail_out = uInt(MAP_CHUNK_SIZE);
        const int result = deflate(&zs, Z_FINISH);
        if (result != Z_OK && result != Z_STREAM_END) {
            log_failure("Failed to compress data");
            out.chunks.clear();
            out.total = 0;
            out.ok = false;
            return out;  // the compressor stays for the next attempt to reset
        }
        const size_t used = MAP_CHUNK_SIZE - zs.avail_out;
        buffer.resize(used);
        out.chunks.push_back(chunk_packet(std::move(buffer)));
        out.total += uint32_t(used);
        if (zs.avail_out != 0) break;
    }
    if (deflateEnd(&zs) != Z_OK) {
        log_failure("Failed to close compressor");
        return out;
    }
    cache.compressor.reset();
    return out;
}

// ---------------------------------------------------------------------------
// The stream in pieces

namespace {

// The zlib header of a level-5 stream with a 32 KiB window and no dictionary.
constexpr uint8_t ZLIB_HEADER[2] = {0x78, 0x5E};
// A final block with no data (fixed codes, end of block): what closes the
// stream after the last piece's flush.
constexpr uint8_t FINAL_EMPTY_BLOCK[2] = {0x03, 0x00};
constexpr size_t WINDOW = 32768;

// One raw deflate stream, reset for every piece.
struct Deflater {
    z_stream stream{};
    bool ready = false;
    Deflater() = default;
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
    ~Deflater() { release(); }
    void release() {
        if (ready) deflateEnd(&stream);
        stream = z_stream{};
        ready = false;
    }
};

struct Piece {
    RowPtr row;  // the row it was made from, kept so its address still names it
    std::array<RowPtr, MAP_DICTIONARY_ROWS> dictionary{};
    std::vector<uint8_t> deflated;
    uint32_t adler = 1;
};

// Appends bytes to a run of chunk packets as they are written.
class ChunkWriter {
  public:
    void write(const uint8_t* data, size_t n) {
        while (n > 0) {
            const size_t room = MAP_CHUNK_SIZE - current_.size();
            const size_t take = std::min(room, n);
            current_.append(reinterpret_cast<const char*>(data), take);
            data += take;
            n -= take;
            total_ += take;
            if (current_.size() == MAP_CHUNK_SIZE) flush();
        }
    }
    // The last chunk is whatever is left, empty when the stream ended on a boundary.
    std::vector<OutPacket> finish() {
        flush();
        return std::move(chunks_);
    }
    uint64_t total() const { return total_; }

  private:
    void flush() {
        chunks_.push_back(chunk_packet(std::move(current_)));
        current_.clear();
        current_.reserve(MAP_CHUNK_SIZE);
    }
    std::vector<OutPacket> chunks_;
    std::string current_;
    uint64_t total_ = 0;
};

}  // namespace

class PieceCache {
  public:
    std::vector<Piece> pieces;
    Deflater deflater;
    std::vector<uint8_t> dictionary;  // scratch
    uint64_t deflated = 0;
};

std::shared_ptr<PieceCache> make_piece_cache() { return std::make_shared<PieceCache>(); }
uint64_t pieces_deflated(const PieceCache& pieces) { return pieces.deflated; }

namespace {

// The last bytes (at most 32 KiB) of the rows before row y: what the decoder
// has in its window when the piece of row y begins.
void gather_dictionary(const StreamSnapshot& s, size_t y, std::vector<uint8_t>& out) {
    out.clear();
    for (size_t k = y >= MAP_DICTIONARY_ROWS ? y - MAP_DICTIONARY_ROWS : 0; k < y; ++k)
        out.insert(out.end(), s.rows[k]->bytes.begin(), s.rows[k]->bytes.end());
    if (out.size() > WINDOW) out.erase(out.begin(), out.end() - ptrdiff_t(WINDOW));
}

// Deflates one row into its piece; false on a zlib error (its bits in failures).
bool deflate_piece(PieceCache& cache, const StreamSnapshot& s, size_t y, Piece& piece, uint8_t& failures) {
    Deflater& d = cache.deflater;
    if (!d.ready) {
        if (deflateInit2(&d.stream, MAP_COMPRESSION_LEVEL, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            d.stream = z_stream{};
            failures |= FAILED_INIT;
            return false;
        }
        d.ready = true;
    } else if (deflateReset(&d.stream) != Z_OK) {
        failures |= FAILED_COMPRESS;
        return false;
    }
    gather_dictionary(s, y, cache.dictionary);
    if (!cache.dictionary.empty() &&
        deflateSetDictionary(&d.stream, cache.dictionary.data(), uInt(cache.dictionary.size())) != Z_OK) {
        failures |= FAILED_COMPRESS;
        return false;
    }
    const std::vector<uint8_t>& in = s.rows[y]->bytes;
    if (in.size() > UINT_MAX / 2) {
        failures |= FAILED_COMPRESS;
        return false;
    }
    // The bound covers the data; the flush adds at most a few bytes more.
    piece.deflated.resize(deflateBound(&d.stream, uLong(in.size())) + 16);
    d.stream.next_in = const_cast<Bytef*>(in.data());
    d.stream.avail_in = uInt(in.size());
    size_t used = 0;
    for (;;) {
        d.stream.next_out = piece.deflated.data() + used;
        d.stream.avail_out = uInt(piece.deflated.size() - used);
        const int result = deflate(&d.stream, Z_SYNC_FLUSH);
        if (result != Z_OK && result != Z_BUF_ERROR) {
            failures |= FAILED_COMPRESS;
            return false;
        }
        used = piece.deflated.size() - d.stream.avail_out;
        if (d.stream.avail_in == 0 && d.stream.avail_out != 0) break;
        piece.deflated.resize(piece.deflated.size() * 2);
    }
    piece.deflated.resize(used);
    piece.adler = uint32_t(adler32(1, in.data(), uInt(in.size())));
    cache.deflated++;
    return true;
}

}  // namespace

CompressedMap compress_snapshot(PieceCache& cache, const StreamSnapshot& s) {
    CompressedMap out;
    out.generation = s.generation;
    out.version = s.version;
    out.vxl_size = uint32_t(std::min<size_t>(s.total, UINT32_MAX));
    cache.pieces.resize(s.rows.size());
    ChunkWriter writer;
    writer.write(ZLIB_HEADER, sizeof ZLIB_HEADER);
    uLong adler = adler32(0, nullptr, 0);
    for (size_t y = 0; y < s.rows.size(); ++y) {
        Piece& piece = cache.pieces[y];
        std::array<RowPtr, MAP_DICTIONARY_ROWS> dictionary{};
        for (size_t k = 1; k <= MAP_DICTIONARY_ROWS && k <= y; ++k) dictionary[k - 1] = s.rows[y - k];
        if (piece.row != s.rows[y] || piece.dictionary != dictionary) {
            piece.row.reset();  // not valid until deflated again
            if (!deflate_piece(cache, s, y, piece, out.failures)) {
                // A stream that failed once is built afresh next time.
                cache.deflater.release();
                cache.pieces.clear();
                out.ok = false;
                out.chunks.clear();
                out.total = 0;
                return out;
            }
            piece.row = s.rows[y];
            piece.dictionary = dictionary;
        }
        writer.write(piece.deflated.data(), piece.deflated.size());
        adler = adler32_combine(adler, piece.adler, z_off_t(s.rows[y]->bytes.size()));
    }
    writer.write(FINAL_EMPTY_BLOCK, sizeof FINAL_EMPTY_BLOCK);
    const uint8_t check[4] = {uint8_t(adler >> 24), uint8_t(adler >> 16), uint8_t(adler >> 8), uint8_t(adler)};
    writer.write(check, sizeof check);
    out.total = uint32_t(std::min<uint64_t>(writer.total(), UINT32_MAX));
    out.chunks = writer.finish();
    return out;
}

MapTransferJob::MapTransferJob(std::shared_ptr<const StreamSnapshot> snapshot, std::shared_ptr<PieceCache> pieces,
                               uint64_t sequence)
    : generation(snapshot->generation),
      version(snapshot->version),
      sequence(sequence),
      snapshot_(std::move(snapshot)),
      pieces_(std::move(pieces)) {}

void MapTransferJob::run() {
    try {
        result_ = std::make_shared<const CompressedMap>(compress_snapshot(*pieces_, *snapshot_));
    } catch (const std::bad_alloc&) {
        // No memory for the chunks: no result, and the transfer starts again.
        result_.reset();
        pieces_->pieces.clear();
    }
    // The rows and the pieces are shared with the loop's stream; let go of them now.
    snapshot_.reset();
    pieces_.reset();
}

// ---------------------------------------------------------------------------
// Transfers

namespace {

bool holds(const CompressedMap& c, const Map& map) {
    return c.generation == map.generation && c.version == map.version;
}

// A finished job's result becomes the kept one when it is the newest.
void keep_if_newest(MapCache& cache, const MapTransferJob& job) {
    if (job.sequence <= cache.last_sequence || !job.result() || !job.result()->ok) return;
    cache.last = job.result();
    cache.last_sequence = job.sequence;
}

}  // namespace

std::shared_ptr<const CompressedMap> map_transfer_start(MapCache& cache, Map& map, JobRunner& runner,
                                                        std::shared_ptr<MapTransferJob>& job) {
    job.reset();
    if (cache.pending && cache.pending->done()) {
        keep_if_newest(cache, *cache.pending);
        cache.pending.reset();
    }
    if (cache.last && holds(*cache.last, map) && cache.stream.current(map)) {
        map.vxl_size = cache.last->vxl_size;
        return cache.last;
    }
    std::shared_ptr<const StreamSnapshot> snapshot;
    try {
        cache.stream.update(map);
        snapshot = cache.stream.snapshot();
    } catch (const std::bad_alloc&) {
        // No memory for the serialisation: the caller tries again later. A
        // stream that stopped half way is built afresh then.
        cache.stream = VxlStream();
        return nullptr;
    }
    map.vxl_size = uint32_t(std::min<size_t>(snapshot->total, UINT32_MAX));
    if (cache.pending && cache.pending->generation == map.generation && cache.pending->version == map.version) {
        job = cache.pending;
        return nullptr;
    }
    cache.compressions++;
    job = std::make_shared<MapTransferJob>(std::move(snapshot), cache.pieces, cache.next_sequence++);
    cache.pending = job;
    runner.post(job);
    return nullptr;
}

std::shared_ptr<const CompressedMap> map_transfer_result(MapCache& cache, const MapTransferJob& job) {
    if (!job.done()) return nullptr;
    keep_if_newest(cache, job);
    return job.result();
}

std::shared_ptr<const CompressedMap> map_chunks_for_join(MapCache& cache, Map& map) {
    InlineJobRunner now;
    std::shared_ptr<MapTransferJob> job;
    if (auto ready = map_transfer_start(cache, map, now, job)) return ready;
    return job ? map_transfer_result(cache, *job) : nullptr;
}

void map_cache_adopt(MapCache& cache, VxlStream stream, std::shared_ptr<PieceCache> pieces,
                     std::shared_ptr<const CompressedMap> compressed) {
    cache.stream = std::move(stream);
    cache.pieces = pieces ? std::move(pieces) : make_piece_cache();
    cache.pending.reset();
    // Nothing finished before this may become the kept compression any more.
    cache.last_sequence = cache.next_sequence++;
    cache.last = std::move(compressed);
}

void map_cache_prime(MapCache& cache, Map& map, JobRunner& runner) {
    std::shared_ptr<MapTransferJob> job;
    map_transfer_start(cache, map, runner, job);
}

void map_cache_clear(MapCache& cache) {
    cache.last.reset();
    cache.last_sequence = cache.next_sequence;
    cache.pending.reset();
    cache.pieces = make_piece_cache();
    cache.stream = VxlStream();
}

void log_compression_failures(uint8_t failures) {
    if (failures & FAILED_INIT) log_failure("Failed to initialize compressor");
    if (failures & (FAILED_INIT | FAILED_COMPRESS)) log_failure("Failed to compress data");
    if (failures & FAILED_CLOSE) log_failure("Failed to close compressor");
}
