/*
 * Keeps the map's cell changes in a ring of limited length and works out griefchecks and undo
 * plans from them. Each entry names a row of the actor table, which ties a name and team to a
 * session. GriefCounter and UndoPlanner take entries one at a time, oldest first, so a job can
 * spread a walk over many steps. Both find their cells through CellTable, a hash table with open
 * addressing.
 */
#include "journal/journal_store.h"

#include <algorithm>
#include <utility>

void JournalStore::reset(size_t max_changes) {
    limit_ = max_changes;
    // The whole ring at once: the system gives pages only as entries reach
    // them, and no step ever stops to copy a grown ring.
    std::vector<JournalEntry>().swap(entries_);
    entries_.reserve(limit_);
    clear();
}

void JournalStore::clear() {
    end_ = 0;
    entries_.clear();
    actors_.clear();
    // Row 0 stands for no one, so real rows start at 1 and the searches by name or session stop
    // before it.
    actors_.push_back(JournalActor{.session = 0, .id = NO_BLOCK_ACTOR, .team = 0, .joined_ns = 0, .name = ""});
    last_session_ = 0;
}

void JournalStore::append(uint64_t now_ns, uint16_t actor, BlockCause cause, std::span<const CellChange> changes) {
    // This also keeps the modulo below from dividing by zero.
    if (limit_ == 0) return;
    for (const CellChange& c : changes) {
        const JournalEntry e{.time_ns = now_ns,
                             .cell = c.cell,
                             .before = c.before,
                             .after = c.after,
                             .actor = actor,
                             .cause = cause,
                             .fell = uint8_t(c.fell)};
        // Grows to the limit (no memory for a map that sees few changes),
        // then writes over the oldest.
        if (entries_.size() < limit_)
            entries_.push_back(e);
        else
            entries_[size_t(end_ % limit_)] = e;
        // end_ is a running number, not a slot: with a limit of 3, entries 0 to 2 fill slots 0 to
        // 2 and entry 3 overwrites slot 0.
        end_++;
    }
}

uint16_t JournalStore::add_actor(JournalActor actor) {
    // With the table full the caller gets row 0, and the change is charged to no one.
    if (actors_.size() > MAX_ACTORS - 1) return 0;
    actors_.push_back(std::move(actor));
    return uint16_t(actors_.size() - 1);
}

std::optional<uint32_t> JournalStore::latest_session(std::string_view name) const {
    for (size_t i = actors_.size(); i-- > 1;)
        if (actors_[i].name == name) return actors_[i].session;
    return std::nullopt;
}

// A session gets another row when its player's team or name changes; the newest one is returned.
// The pointer holds only until actors_ next grows or is cleared.
const JournalActor* JournalStore::session_actor(uint32_t session) const {
    for (size_t i = actors_.size(); i-- > 1;)
        if (actors_[i].session == session) return &actors_[i];
    return nullptr;
}

namespace {

constexpr uint32_t NO_PLACE = 0xFFFFFFFFu;

// The size is a power of two, so that size - 1 works as a mask. For 3,000 entries it must reach
// 6,000, which gives 8,192.
size_t table_size_for(size_t entries) {
    size_t n = 1024;
    // Half full at most; a million entries at most to begin with, grown beyond.
    while (n < 2 * std::min<size_t>(entries, 1u << 20)) n *= 2;
    return n;
}

uint64_t slot_hash(uint32_t cell) { return (uint64_t(cell) * 0x9E3779B97F4A7C15ull) >> 20; }

}  // namespace

CellTable::CellTable(size_t expected) : keys_(table_size_for(expected), 0), values_(keys_.size(), 0) {}

// Keys are stored as cell + 1, leaving 0 for an empty slot. The search ends because the table is
// kept at most half full; it needs a table with slots, which at() and find() make sure of first.
size_t CellTable::slot_of(uint32_t cell) const {
    const size_t mask = keys_.size() - 1;
    const uint32_t key = cell + 1;
    for (size_t i = slot_hash(cell) & mask;; i = (i + 1) & mask)
        if (keys_[i] == 0 || keys_[i] == key) return i;
}

uint32_t& CellTable::at(uint32_t cell, uint32_t fresh, bool* added) {
    if (keys_.empty()) {
        keys_.assign(table_size_for(0), 0);
        values_.assign(keys_.size(), 0);
    }
    size_t slot = slot_of(cell);
    if (added) *added = keys_[slot] == 0;
    if (keys_[slot] == 0) {
        keys_[slot] = cell + 1;
        values_[slot] = fresh;
        // In a table of 1,024 slots the 513th cell sets off the growth; the cell may then have
        // moved, so its slot is looked up again.
        if (++used_ * 2 > keys_.size()) {
            grow();
            slot = slot_of(cell);
        }
    }
    return values_[slot];
}

uint32_t* CellTable::find(uint32_t cell) {
    if (used_ == 0) return nullptr;
    const size_t slot = slot_of(cell);
    return keys_[slot] == 0 ? nullptr : &values_[slot];
}

void CellTable::grow() {
    std::vector<uint32_t> old_keys(keys_.size() * 2, 0), old_values(keys_.size() * 2, 0);
    old_keys.swap(keys_);
    old_values.swap(values_);
    const size_t mask = keys_.size() - 1;
    for (size_t j = 0; j < old_keys.size(); ++j) {
        if (old_keys[j] == 0) continue;
        // The old keys are all different, so the first empty slot will do and no key needs
        // comparing.
        size_t i = slot_hash(old_keys[j] - 1) & mask;
        while (keys_[i] != 0) i = (i + 1) & mask;
        keys_[i] = old_keys[j];
        values_[i] = old_values[j];
    }
}

void CellTable::release() {
    std::vector<uint32_t>().swap(keys_);
    std::vector<uint32_t>().swap(values_);
    used_ = 0;
}

GriefCounter::GriefCounter(const JournalStore& store, uint32_t session, uint64_t since_ns, const Map& map)
    : session_(session), since_ns_(since_ns), size_y_(map.size_y), size_z_(map.size_z) {
    report_.whole_journal = store.size() == 0 || store.at(store.first()).time_ns >= since_ns;
}

void GriefCounter::first_walk(const JournalStore& store, const JournalEntry& e) {
    if (!counted(store, e)) return;
    if (word_solid(e.after))
        report_.built++;
    else if (e.fell)
        report_.fell++;
    else
        report_.destroyed++;
    // Only cells with a counted removal are noted, so the second walk follows builders just where
    // they matter.
    if (!word_solid(e.after)) builder_.at(e.cell, 0);
    // A cell is (x * size_y + y) * size_z + z. With sizes 512 and 64, cell 98634 lies in column
    // 1541, which is x 3, y 5.
    const uint32_t column = size_z_ ? e.cell / size_z_ : 0;
    const uint32_t x = size_y_ ? column / size_y_ : 0, y = size_y_ ? column % size_y_ : 0;
    // With x in the high half, keys sort by x and then y, which result() relies on for ties.
    const uint32_t key = (x / GRIEF_AREA_SIDE) << 16 | (y / GRIEF_AREA_SIDE);
    bool added = false;
    uint32_t& index = area_of_.at(key, uint32_t(areas_.size()), &added);
    if (added) areas_.emplace_back(key, 0);
    areas_[index].second++;
}

void GriefCounter::second_walk(const JournalStore& store, const JournalEntry& e) {
    uint32_t* by = builder_.find(e.cell);
    if (!by) return;
    // Judged before the builder is updated below: if row 3 built the block and row 5 of the same
    // team removes it, it counts once and the cell is then no one's.
    if (counted(store, e) && !word_solid(e.after)) {
        const uint16_t builder = uint16_t(*by);
        if (builder != 0 && store.actor(builder).team == store.actor(e.actor).team) report_.own_team_taken++;
    }
    // A fall or an undo putting a block back is no one's building.
    *by = word_solid(e.after) && e.cause != BlockCause::Undo ? e.actor : 0;
}

// Sorting breaks the indexes held in area_of_, so no walk may follow this call.
GriefReport GriefCounter::result() {
    // Most changes first; among equals, the area with the lower x, then y.
    std::sort(areas_.begin(), areas_.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    for (size_t i = 0; i < areas_.size() && i < GRIEF_AREAS_SHOWN; ++i)
        report_.areas.push_back(GriefArea{.x = int(areas_[i].first >> 16) * GRIEF_AREA_SIDE,
                                          .y = int(areas_[i].first & 0xFFFF) * GRIEF_AREA_SIDE,
                                          .changes = areas_[i].second});
    builder_.release();
    area_of_.release();
    return report_;
}

GriefReport grief_report(const JournalStore& store, uint32_t session, uint64_t since_ns, const Map& map) {
    GriefCounter counter(store, session, since_ns, map);
    for (uint64_t seq = store.first(); seq < store.end(); ++seq) counter.first_walk(store, store.at(seq));
    if (counter.needs_second_walk())
        for (uint64_t seq = store.first(); seq < store.end(); ++seq) counter.second_walk(store, store.at(seq));
    return counter.result();
}

UndoPlanner::UndoPlanner(uint32_t session, uint64_t since_ns, size_t entries)
    : session_(session), since_ns_(since_ns), place_(entries) {}

// Entries must come oldest first: restore keeps the value before the first selected change, and
// expect follows the latest one. If a session turns a cell from A to B and then to C, the plan
// restores A and expects C; if someone else then makes it D, it expects D and others is set.
void UndoPlanner::feed(const JournalStore& store, const JournalEntry& e) {
    const bool everyone = session_ == 0;
    const bool in_window = e.time_ns >= since_ns_;
    // A rollback counts undos as changes like the rest, while for a single session they go to the
    // branch that settles the cell.
    const bool mine = in_window && (everyone || (e.cause != BlockCause::Undo && store.of_session(e, session_)));
    if (mine) {
        uint32_t& place = place_.at(e.cell, NO_PLACE);
        if (place == NO_PLACE) {
            place = uint32_t(cells_.size());
            cells_.emplace_back(e.cell, Cell{.restore = e.before, .expect = e.after});
        } else {
            cells_[place].second.expect = e.after;
        }
        return;
    }
    uint32_t* place = place_.find(e.cell);
    if (!place || *place == NO_PLACE) return;
    Cell& cell = cells_[*place].second;
    // With the place cleared, a later change by the session opens a second plan for the same cell,
    // with its own value to restore.
    if (e.cause == BlockCause::Undo) {
        // An undo settled this cell: nothing of the session's is left in it.
        cell.settled = true;
        *place = NO_PLACE;
        return;
    }
    cell.others = true;
    cell.expect = e.after;
}

void UndoPlanner::release() {
    std::vector<std::pair<uint32_t, Cell>>().swap(cells_);
    place_.release();
}
