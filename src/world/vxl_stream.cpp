/*
 * Keeps a serialised copy of the map's columns, one shared row per y, and brings it up to date
 * with as little work as the map's journal allows. An update compares the remembered store and
 * version with the map, then either patches the rows around the changed columns or serialises them
 * all, empties the journal and remembers the new state. A snapshot copies just the row pointers,
 * and a changed row is replaced instead of edited, so earlier holders keep theirs. Call update
 * before snapshot, or the snapshot shows the map as it was at the last update.
 */
#include "world/vxl_stream.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "world/map.h"

bool VxlStream::current(const Map& m) const {
    return built_ && generation_ == m.generation && version_ == m.version && store_ == m.blocks.data() &&
           cells_ == m.blocks.size() && size_x_ == m.size_x && size_y_ == m.size_y && size_z_ == m.size_z;
}

// The version may have moved on here; the journal must start exactly at the version of the rows,
// so that no change falls between the two.
bool VxlStream::follows(const Map& m) const {
    return built_ && generation_ == m.generation && store_ == m.blocks.data() && cells_ == m.blocks.size() &&
           size_x_ == m.size_x && size_y_ == m.size_y && size_z_ == m.size_z && map_journal_intact(m) &&
           m.journal_base == version_;
}

size_t VxlStream::update(Map& m) {
    if (current(m)) return 0;
    const bool same_store = built_ && generation_ == m.generation && store_ == m.blocks.data() &&
                            cells_ == m.blocks.size() && size_x_ == m.size_x && size_y_ == m.size_y &&
                            size_z_ == m.size_z;
    size_t written;
    if (same_store && map_journal_intact(m) && m.journal_base == version_) {
        written = catch_up(m, m.changed_columns);
    } else {
        rebuild(m);
        // An unloaded map leaves no rows and counts as 0 columns.
        written = m.loaded() ? size_t(m.size_x) * m.size_y : 0;
    }
    // Emptied only now, because catch_up reads the journal's list by reference.
    map_clear_journal(m);
    remember(m);
    columns_written += written;
    return written;
}

void VxlStream::remember(const Map& m) {
    built_ = true;
    generation_ = m.generation;
    version_ = m.version;
    store_ = m.blocks.data();
    cells_ = m.blocks.size();
    size_x_ = m.size_x;
    size_y_ = m.size_y;
    size_z_ = m.size_z;
    // The cached snapshot carries the old version and rows, so the next call must build another.
    snapshot_.reset();
}

void VxlStream::rebuild(const Map& m) {
    rows_.clear();
    if (!m.loaded()) return;
    rows_.reserve(m.size_y);
    for (int y = 0; y < m.size_y; ++y) {
        auto row = std::make_shared<StreamRow>();
        row->ends.reserve(m.size_x);
        map_write_row(m, y, 0, m.size_x, row->bytes, &row->ends);
        row->bytes.shrink_to_fit();
        rows_.push_back(std::move(row));
    }
}

size_t VxlStream::catch_up(const Map& m, const std::vector<uint32_t>& changed) {
    // A column's serialisation depends on its own cells and on which cells
    // of its four neighbours are solid, so a change reaches five columns.
    std::vector<std::pair<int, int>> dirty;  // (y, x), the order of the stream
    dirty.reserve(changed.size() * 5);
    const int size_x = m.size_x, size_y = m.size_y;
    for (uint32_t column : changed) {
        // Columns are numbered x first: with size_y 64, column 133 is x = 2, y = 5.
        const int x = int(column / uint32_t(size_y)), y = int(column % uint32_t(size_y));
        const std::pair<int, int> around[] = {{y, x}, {y, x - 1}, {y, x + 1}, {y - 1, x}, {y + 1, x}};
        for (const auto& c : around)
            if (c.first >= 0 && c.first < size_y && c.second >= 0 && c.second < size_x) dirty.push_back(c);
    }
    // Sorting groups the columns by row with x rising, which keep() relies on; a duplicate would
    // be written twice.
    std::sort(dirty.begin(), dirty.end());
    dirty.erase(std::unique(dirty.begin(), dirty.end()), dirty.end());

    for (size_t i = 0; i < dirty.size();) {
        const int y = dirty[i].first;
        const StreamRow& old = *rows_[size_t(y)];
        auto row = std::make_shared<StreamRow>();
        row->bytes.reserve(old.bytes.size() + 64);
        row->ends.reserve(old.ends.size());
        int next = 0;  // the first column not yet in the new row
        // Copies the unchanged columns [next, until) from the old row.
        auto keep = [&](int until) {
            if (until <= next) return;
            // With old ends {8, 16, 28}, next 1, until 3 and 12 bytes already in the new row,
            // bytes 8 to 28 are copied and the new ends are 20 and 32.
            const uint32_t from = next == 0 ? 0 : old.ends[size_t(next) - 1];
            const uint32_t to = old.ends[size_t(until) - 1];
            const uint32_t base = uint32_t(row->bytes.size());
            row->bytes.insert(row->bytes.end(), old.bytes.begin() + from, old.bytes.begin() + to);
            for (int x = next; x < until; ++x) row->ends.push_back(old.ends[size_t(x)] - from + base);
        };
        for (; i < dirty.size() && dirty[i].first == y; ++i) {
            const int x = dirty[i].second;
            keep(x);
            map_write_row(m, y, x, x + 1, row->bytes, &row->ends);
            next = x + 1;
        }
        // Copies what follows the last dirty column; nothing if that was the last of the row.
        keep(size_x);
        // A column written again often comes out the same (a neighbour's
        // change that hid or showed none of its cells); the old row then stays,
        // and so does its compression.
        if (row->bytes != old.bytes) rows_[size_t(y)] = std::move(row);
    }
    return dirty.size();
}

std::shared_ptr<const StreamSnapshot> VxlStream::snapshot() {
    if (!snapshot_) {
        auto s = std::make_shared<StreamSnapshot>();
        s->rows = rows_;
        s->generation = generation_;
        s->version = version_;
        s->size_x = size_x_;
        for (const RowPtr& r : rows_) s->total += r->bytes.size();
        snapshot_ = std::move(s);
    }
    return snapshot_;
}
