// The compressed map handed to joining players: zlib level 5 in chunks of
// 8192 bytes, each kept as its complete MapChunk packet. Compressing the
// default world takes a large part of a second, so the chunks of the last
// compression are kept with the map version they came from and shared by
// every joiner until the map changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "protocol/transport.h"

struct Compressor;
struct Map;

constexpr size_t MAP_CHUNK_SIZE = 8192;
constexpr int MAP_COMPRESSION_LEVEL = 5;

struct CompressedMap {
    std::vector<OutPacket> chunks;  // complete MapChunk packets, in order
    uint32_t total = 0;             // sum of the chunk data lengths
    uint32_t vxl_size = 0;          // length of the serialisation the chunks came from
    bool ok = true;                 // false after a zlib error (then there are no chunks)
};

class MapCache {
  public:
    MapCache();
    ~MapCache();
    MapCache(const MapCache&) = delete;
    MapCache& operator=(const MapCache&) = delete;

    // The one zlib stream; present only while compressing, or after a zlib error.
    std::unique_ptr<Compressor> compressor;
    // The last good compression and what it was made from.
    std::shared_ptr<const CompressedMap> last;
    uint64_t version = 0;
    uint16_t size_x = 0, size_y = 0, size_z = 0;
    const void* store = nullptr;
    size_t cells = 0;
    // Compressions made since start; reuse leaves it alone.
    uint64_t compressions = 0;
};

// Deflates the bytes at level 5 into chunks through the cache's compressor,
// logging zlib failures. Used by map_chunks_for_join; open for tests and tools.
CompressedMap compress_map_bytes(MapCache& cache, const uint8_t* data, size_t length);

// The chunks of the map for a joining player: those of the last
// compression while the map is unchanged, otherwise a fresh serialisation and
// compression. Sets the map's vxl_size either way. Null when memory for the
// serialisation could not be obtained.
std::shared_ptr<const CompressedMap> map_chunks_for_join(MapCache& cache, Map& map);

// Forgets the kept chunks, so the next joiner compresses afresh.
void map_cache_clear(MapCache& cache);
