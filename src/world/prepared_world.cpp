#include "world/prepared_world.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <new>
#include <utility>
#include <vector>

namespace {

FileIdentity identity_of(const struct stat& st) {
    return FileIdentity{st.st_dev, st.st_ino, st.st_size,
                        int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};

}  // namespace

std::optional<FileIdentity> file_identity(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return std::nullopt;
    return identity_of(st);
}

PrepareWorldJob::PrepareWorldJob(std::string path, uint16_t x, uint16_t y, uint16_t z, Map recycled,
                                 std::shared_ptr<const MapSource> current)
    : path(std::move(path)),
      size_x(x),
      size_y(y),
      size_z(z),
      recycled_(std::move(recycled)),
      current_(std::move(current)) {}

void PrepareWorldJob::run() {
    try {
        // Read as map_load_vxl reads: the whole file at once, a short read
        // taken as it is; anything it would refuse is left to it.
        std::unique_ptr<FILE, FileCloser> file(fopen(path.c_str(), "rb"));
        struct stat st {};
        if (!file || fstat(fileno(file.get()), &st) != 0 || !S_ISREG(st.st_mode)) return;
        if (uint64_t(st.st_size) > map_file_limit(size_x, size_y, size_z)) return;
        std::vector<uint8_t> bytes(size_t(st.st_size));
        const size_t got = bytes.empty() ? 0 : fread(bytes.data(), 1, bytes.size(), file.get());
        file.reset();

        auto world = std::make_unique<PreparedWorld>();
        world->path = path;
        world->size_x = size_x;
        world->size_y = size_y;
        world->size_z = size_z;
        world->identity = identity_of(st);
        // The store of an old world serves the decode when it has the size:
        // no new memory to fault in. It is let go once the stream is made.
        Map map = std::move(recycled_);
        map.size_x = size_x;
        map.size_y = size_y;
        map.size_z = size_z;
        map.vxl_size = uint32_t(std::min<uint64_t>(uint64_t(st.st_size), UINT32_MAX));
        world->vxl_size = map.vxl_size;
        auto source = std::make_shared<MapSource>();
        world->malformed = !map_decode_vxl(map, bytes.data(), got, &world->where, &source->starts);
        world->stream.update(map);
        world->generation = map.generation;
        world->version = map.version;
        world->pieces = make_piece_cache();
        world->compressed =
            std::make_shared<const CompressedMap>(compress_snapshot(*world->pieces, *world->stream.snapshot()));
        // A zlib failure here is no reason to give up the world: the first
        // joiner compresses it again and reports what fails.
        if (!world->compressed->ok) world->compressed.reset();
        std::vector<uint32_t>().swap(map.blocks);
        bytes.resize(got);
        if (current_ && current_->bytes == bytes && current_->starts == source->starts) {
            world->source = current_;
        } else {
            source->bytes = std::move(bytes);
            world->source = std::move(source);
        }
        world_ = std::move(world);
    } catch (const std::bad_alloc&) {
        world_.reset();
    }
    std::vector<uint32_t>().swap(recycled_.blocks);  // a store not taken over is let go here, off the loop
}

bool prepared_world_decode(PreparedWorld& world, Map& spare, Map& out) {
    const size_t cells = size_t(world.size_x) * world.size_y * world.size_z;
    const MapSource& source = *world.source;
    Map map;
    const bool reuse = cells != 0 && spare.blocks.size() == cells && spare.size_x == world.size_x &&
                       spare.size_y == world.size_y && spare.size_z == world.size_z;
    // The store holds these bytes' world but for the columns changed since.
    const bool traced = reuse && spare.source && spare.touched_version == spare.version &&
                        (spare.source == world.source ||
                         (spare.source->bytes == source.bytes && spare.source->starts == source.starts)) &&
                        source.starts.size() == size_t(world.size_x) * world.size_y;
    if (reuse) map = std::move(spare);
    map.size_x = world.size_x;
    map.size_y = world.size_y;
    map.size_z = world.size_z;
    if (traced) {
        map_redecode_touched(map, source);
    } else {
        try {
            // The same bytes decode the same way, malformed or not.
            static_cast<void>(map_decode_vxl(map, source.bytes.data(), source.bytes.size()));
        } catch (const std::bad_alloc&) {
            if (reuse) spare = std::move(map);  // not reached: a store of the size needs no memory
            return false;
        }
    }
    map_clear_journal(map);
    map.vxl_size = world.vxl_size;
    map.generation = world.generation;
    map.version = world.version;
    map.journal_base = map.journal_version = map.version;
    std::fill(map.touched_mark.begin(), map.touched_mark.end(), 0);
    map.touched_version = map.version;
    map.source = world.source;
    world.stream.rebind(map);
    out = std::move(map);
    return true;
}
