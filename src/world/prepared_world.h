// The next world made ahead of the reset that needs it: a map file read, its
// stream and its compression made on the worker, so that a world reset only
// decodes the file's bytes into the store of the world that goes. The
// decoded store is not kept between resets: two would hold twice the map's
// memory. A reset uses it only when it names the same file, unchanged since
// it was read, at the same size.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/jobs.h"
#include "core/map_cache.h"
#include "world/map.h"
#include "world/vxl_stream.h"

// Which file, as it stood: replaced or rewritten, it is another.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t modified_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> file_identity(const std::string& path);

struct PreparedWorld {
    std::string path;
    uint16_t size_x = 0, size_y = 0, size_z = 0;
    FileIdentity identity;
    // The file as read, decoded again at the reset: the same cells as the
    // worker's decode, hidden colours included. Shared with the world in
    // use when that came from the same bytes.
    std::shared_ptr<const MapSource> source;
    uint32_t vxl_size = 0;
    // The state of the world the stream and compression were made from.
    uint64_t generation = 0, version = 0;
    bool malformed = false;  // as map_load_vxl would have reported it
    VxlDecodeError where;
    VxlStream stream;
    std::shared_ptr<PieceCache> pieces;
    std::shared_ptr<const CompressedMap> compressed;
};

// Decodes the world into out, in the store of spare when that has the size
// (spare is then left empty), under the generation and version its stream
// and compression name, so both hold for it. A spare decoded from the same
// bytes, with every change since traced, has only its changed columns
// decoded again. False when memory ran out; out and spare are then as they
// were.
[[nodiscard]] bool prepared_world_decode(PreparedWorld& world, Map& spare, Map& out);

class PrepareWorldJob final : public Job {
  public:
    // recycled: a store no longer in use, whose memory the new one may take;
    // current: what the world in use was decoded from, shared when the file
    // still holds the same bytes.
    PrepareWorldJob(std::string path, uint16_t x, uint16_t y, uint16_t z, Map recycled,
                    std::shared_ptr<const MapSource> current = nullptr);
    void run() override;
    // Once done(): the world, or null when the file could not be made into
    // one (the reset then loads it itself, and reports why).
    std::unique_ptr<PreparedWorld>& result() { return world_; }

    const std::string path;
    const uint16_t size_x, size_y, size_z;

  private:
    Map recycled_;
    std::shared_ptr<const MapSource> current_;
    std::unique_ptr<PreparedWorld> world_;
};
