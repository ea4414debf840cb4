#include "world/prepared_world.h"

#include <sys/stat.h>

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

PrepareWorldJob::PrepareWorldJob(std::string path, uint16_t x, uint16_t y, uint16_t z, Map recycled)
    : path(std::move(path)), size_x(x), size_y(y), size_z(z), recycled_(std::move(recycled)) {}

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
        world->malformed = !map_decode_vxl(map, bytes.data(), got, &world->where);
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
        world->bytes = std::move(bytes);
        world_ = std::move(world);
    } catch (const std::bad_alloc&) {
        world_.reset();
    }
    std::vector<uint32_t>().swap(recycled_.blocks);  // a store not taken over is let go here, off the loop
}

bool prepared_world_decode(PreparedWorld& world, Map& spare, Map& out) {
    const size_t cells = size_t(world.size_x) * world.size_y * world.size_z;
    Map map;
    const bool reuse = cells != 0 && spare.blocks.size() == cells;
    if (reuse) map = std::move(spare);
    map.size_x = world.size_x;
    map.size_y = world.size_y;
    map.size_z = world.size_z;
    try {
        // The same bytes decode the same way, malformed or not.
        static_cast<void>(map_decode_vxl(map, world.bytes.data(), world.bytes.size()));
    } catch (const std::bad_alloc&) {
        if (reuse) spare = std::move(map);  // not reached: a store of the size needs no memory
        return false;
    }
    map.vxl_size = world.vxl_size;
    map.generation = world.generation;
    map.version = world.version;
    map.journal_base = map.journal_version = map.version;
    world.stream.rebind(map);
    out = std::move(map);
    return true;
}
