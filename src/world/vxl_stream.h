// The map's VXL stream kept current row by row (a row: the columns (x, y) of
// one y, as the stream orders them), so that a joining player's map can be
// taken in a moment: only the rows around changed columns are serialised
// again, and a snapshot is a list of shared rows that nothing changes again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct Map;

// One row of the stream, never changed once shared.
struct StreamRow {
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> ends;  // offset in bytes just past each column
};
using RowPtr = std::shared_ptr<const StreamRow>;

// Every row of the stream as it stood at one version of one store. Safe to
// read from any thread: nothing in it changes.
struct StreamSnapshot {
    std::vector<RowPtr> rows;
    uint64_t generation = 0, version = 0;
    size_t total = 0;  // bytes in all rows together
    uint16_t size_x = 0;
};

class VxlStream {
  public:
    // Makes the rows match the map. While the map's journal holds every
    // change since the last update, only the columns it names and their four
    // neighbours are serialised again; otherwise, and for another store,
    // every row is. Empties the map's journal. Returns how many columns were
    // serialised.
    size_t update(Map& map);
    // The rows were made from a store whose cells this one holds exactly
    // (the same bytes decoded again): from now on they stand for it.
    void rebind(const Map& map) { remember(map); }
    // True when the rows match the map as it stands.
    bool current(const Map& map) const;
    // True when the rows were made from this store, so that an update only
    // serialises the columns changed since.
    bool follows(const Map& map) const;
    // The rows as they stand; shared until the next change.
    std::shared_ptr<const StreamSnapshot> snapshot();

    // Columns serialised since start (tests and benchmarks).
    uint64_t columns_written = 0;

  private:
    void rebuild(const Map& map);
    size_t catch_up(const Map& map, const std::vector<uint32_t>& changed);
    void remember(const Map& map);

    std::vector<RowPtr> rows_;
    std::shared_ptr<const StreamSnapshot> snapshot_;
    bool built_ = false;
    uint64_t generation_ = 0, version_ = 0;
    const void* store_ = nullptr;
    size_t cells_ = 0;
    uint16_t size_x_ = 0, size_y_ = 0, size_z_ = 0;
};
