// The next world made ahead of the reset that needs it: a map file read and
// decoded into a store of its own, with its stream and its compression, on
// the worker, so that a world reset only swaps it in. A reset uses it only
// when it names the same file, unchanged since it was read, at the same size.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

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
    Map map;
    bool malformed = false;  // as map_load_vxl would have reported it
    VxlDecodeError where;
    VxlStream stream;
    std::shared_ptr<PieceCache> pieces;
    std::shared_ptr<const CompressedMap> compressed;
};

class PrepareWorldJob final : public Job {
  public:
    // recycled: a store no longer in use, whose memory the new one may take.
    PrepareWorldJob(std::string path, uint16_t x, uint16_t y, uint16_t z, Map recycled);
    void run() override;
    // Once done(): the world, or null when the file could not be made into
    // one (the reset then loads it itself, and reports why).
    std::unique_ptr<PreparedWorld>& result() { return world_; }

    const std::string path;
    const uint16_t size_x, size_y, size_z;

  private:
    Map recycled_;
    std::unique_ptr<PreparedWorld> world_;
};
