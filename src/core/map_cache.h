// The compressed map handed to joining players, as 8192-byte MapChunk
// packets of one zlib stream at level 5. The stream is made of one piece per
// row of the VXL stream, each deflated on its own (optionally with the rows
// before it as its dictionary) and flushed to a byte boundary, so that after
// a change only the pieces of the changed rows (and of the rows that used
// them as dictionary) are deflated again; a header, a closing block and the
// checksum of the whole turn the pieces into one stream. The compression runs as a job
// off the loop, on a snapshot of the rows; the chunks of the newest one are
// kept and shared by every joiner until the map changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/jobs.h"
#include "protocol/transport.h"
#include "world/vxl_stream.h"

struct Compressor;
struct Map;

constexpr size_t MAP_CHUNK_SIZE = 8192;
constexpr int MAP_COMPRESSION_LEVEL = 5;
// Rows before a piece whose end serves as its dictionary (at most 32 KiB).
// On the default world, one stream deflated in one go is 697 KB; in pieces
// it is 924 KB with no dictionary, 807 KB with one row and 773 KB with two,
// while after 50 changes of play the worker deflates 63, 85 and 99 pieces
// (8, 12 and 14 ms). The worker's time per join counts more than the bytes.
constexpr size_t MAP_DICTIONARY_ROWS = 0;

// What zlib refused in a compression, for the loop to report.
enum CompressionFailure : uint8_t {
    FAILED_INIT = 1,
    FAILED_COMPRESS = 2,
    FAILED_CLOSE = 4,
};

struct CompressedMap {
    std::vector<OutPacket> chunks;         // complete MapChunk packets, in order
    uint32_t total = 0;                    // sum of the chunk data lengths
    uint32_t vxl_size = 0;                 // length of the serialisation the chunks came from
    bool ok = true;                        // false after a zlib error (then there are no chunks)
    uint8_t failures = 0;                  // CompressionFailure bits
    uint64_t generation = 0, version = 0;  // the state of the map it holds
};

// The deflated pieces of the last compression, for the next to reuse. Only
// the job runner touches it, one job at a time.
class PieceCache;
std::shared_ptr<PieceCache> make_piece_cache();

// Deflates the rows of a snapshot into chunks, again only the pieces whose
// row or dictionary rows changed since the cache last saw them.
CompressedMap compress_snapshot(PieceCache& pieces, const StreamSnapshot& snapshot);
// Pieces deflated since start (tests and benchmarks).
uint64_t pieces_deflated(const PieceCache& pieces);

// A compression of one snapshot, as a job.
class MapTransferJob final : public Job {
  public:
    MapTransferJob(std::shared_ptr<const StreamSnapshot> snapshot, std::shared_ptr<PieceCache> pieces,
                   uint64_t sequence);
    void run() override;
    // Once done(): what the job made, or null when memory ran out.
    const std::shared_ptr<const CompressedMap>& result() const { return result_; }

    // Fixed at construction, so readable while the job runs.
    const uint64_t generation, version, sequence;

  private:
    std::shared_ptr<const StreamSnapshot> snapshot_;
    std::shared_ptr<PieceCache> pieces_;
    std::shared_ptr<const CompressedMap> result_;
};

class MapCache {
  public:
    MapCache();
    ~MapCache();
    MapCache(const MapCache&) = delete;
    MapCache& operator=(const MapCache&) = delete;

    // The map's stream, row by row, and the pieces of its last compression.
    VxlStream stream;
    std::shared_ptr<PieceCache> pieces;
    // The newest compression finished, and the newest one posted.
    std::shared_ptr<const CompressedMap> last;
    std::shared_ptr<MapTransferJob> pending;
    uint64_t last_sequence = 0, next_sequence = 1;
    // Compressions asked for since start; a reuse leaves it alone.
    uint64_t compressions = 0;

    // The one zlib stream of compress_map_bytes; present only while it
    // compresses, or after a zlib error.
    std::unique_ptr<Compressor> compressor;
};

// The start of a map transfer: the chunks of the map as it stands, when a
// finished compression holds it; otherwise null, and job is the compression
// of a snapshot taken now (one already under way for the same state is
// shared). Sets the map's vxl_size either way. Call map_transfer_result until
// the job is done. Null with no job when memory for the serialisation could
// not be obtained.
std::shared_ptr<const CompressedMap> map_transfer_start(MapCache& cache, Map& map, JobRunner& runner,
                                                        std::shared_ptr<MapTransferJob>& job);
// The chunks of a transfer's job once it is done, else null. The result also
// becomes the kept one when it is the newest.
std::shared_ptr<const CompressedMap> map_transfer_result(MapCache& cache, const MapTransferJob& job);
// The chunks of the map as it stands, compressing in the caller's thread
// when needed (tools and benchmarks, with no worker using the cache).
std::shared_ptr<const CompressedMap> map_chunks_for_join(MapCache& cache, Map& map);

// Takes over the stream, pieces and compression of a world made ahead
// (compressed may be null: the first joiner then compresses it).
void map_cache_adopt(MapCache& cache, VxlStream stream, std::shared_ptr<PieceCache> pieces,
                     std::shared_ptr<const CompressedMap> compressed);
// Brings the stream up to date with the map and starts its compression, so
// that the first joiner finds it done or under way.
void map_cache_prime(MapCache& cache, Map& map, JobRunner& runner);

// Forgets the kept chunks and pieces, so the next joiner compresses afresh.
void map_cache_clear(MapCache& cache);
// Logs what zlib refused in a compression, in the order it happened.
void log_compression_failures(uint8_t failures);

// Deflates the bytes at level 5 in one call into chunks through the cache's
// compressor, logging zlib failures: the plain form of the stream, for tests
// and tools.
CompressedMap compress_map_bytes(MapCache& cache, const uint8_t* data, size_t length);
