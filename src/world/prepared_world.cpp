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
        // The store of an old world is taken over when it has the size: no
        // new memory to fault in, none to give back.
        world->map = std::move(recycled_);
        world->map.size_x = size_x;
        world->map.size_y = size_y;
        world->map.size_z = size_z;
        world->map.vxl_size = uint32_t(std::min<uint64_t>(uint64_t(st.st_size), UINT32_MAX));
        world->malformed = !map_decode_vxl(world->map, bytes.data(), got, &world->where);
        world->stream.update(world->map);
        world->pieces = make_piece_cache();
        world->compressed =
            std::make_shared<const CompressedMap>(compress_snapshot(*world->pieces, *world->stream.snapshot()));
        // A zlib failure here is no reason to give up the world: the first
        // joiner compresses it again and reports what fails.
        if (!world->compressed->ok) world->compressed.reset();
        world_ = std::move(world);
    } catch (const std::bad_alloc&) {
        world_.reset();
    }
    std::vector<uint32_t>().swap(recycled_.blocks);  // a store not taken over is let go here, off the loop
}
