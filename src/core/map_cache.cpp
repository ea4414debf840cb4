#include "core/map_cache.h"

#include <zlib.h>

#include <climits>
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

MapCache::MapCache() = default;
MapCache::~MapCache() = default;

namespace {

// Makes the compressor ready for a new stream. False when zlib could not set one up.
bool prepare_compressor(MapCache& cache) {
    if (cache.compressor) {
        log_error(stderr, LOG_ERROR "Compressor is already initialized%s", LOG_END);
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
        log_error(stderr, LOG_ERROR "Failed to initialize compressor%s", LOG_END);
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
        log_error(stderr, LOG_ERROR "Failed to compress data%s", LOG_END);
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
            log_error(stderr, LOG_ERROR "Failed to compress data%s", LOG_END);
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
        log_error(stderr, LOG_ERROR "Failed to close compressor%s", LOG_END);
        return out;
    }
    cache.compressor.reset();
    return out;
}

namespace {

bool matches(const MapCache& cache, const Map& map) {
    return cache.last && cache.version == map.version && cache.size_x == map.size_x && cache.size_y == map.size_y &&
           cache.size_z == map.size_z && cache.store == static_cast<const void*>(map.blocks.data()) &&
           cache.cells == map.blocks.size();
}

}  // namespace

std::shared_ptr<const CompressedMap> map_chunks_for_join(MapCache& cache, Map& map) {
    if (matches(cache, map)) {
        map.vxl_size = cache.last->vxl_size;
        return cache.last;
    }
    try {
        std::vector<uint8_t> serialised = map_write_vxl(map);
        auto compressed =
            std::make_shared<CompressedMap>(compress_map_bytes(cache, serialised.data(), serialised.size()));
        compressed->vxl_size = map.vxl_size;
        if (!compressed->ok) return compressed;  // a failure is never kept
        cache.last = compressed;
        cache.version = map.version;
        cache.size_x = map.size_x;
        cache.size_y = map.size_y;
        cache.size_z = map.size_z;
        cache.store = map.blocks.data();
        cache.cells = map.blocks.size();
        return compressed;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void map_cache_clear(MapCache& cache) { cache.last.reset(); }
