#include "journal/journal_store.h"

#include <algorithm>
#include <map>
#include <unordered_map>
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
    actors_.push_back(JournalActor{.session = 0, .id = NO_BLOCK_ACTOR, .team = 0, .joined_ns = 0, .name = ""});
    last_session_ = 0;
}

void JournalStore::append(uint64_t now_ns, uint16_t actor, BlockCause cause, std::span<const CellChange> changes) {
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
        end_++;
    }
}

uint16_t JournalStore::add_actor(JournalActor actor) {
    if (actors_.size() > MAX_ACTORS - 1) return 0;
    actors_.push_back(std::move(actor));
    return uint16_t(actors_.size() - 1);
}

std::optional<uint32_t> JournalStore::latest_session(std::string_view name) const {
    for (size_t i = actors_.size(); i-- > 1;)
        if (actors_[i].name == name) return actors_[i].session;
    return std::nullopt;
}

const JournalActor* JournalStore::session_actor(uint32_t session) const {
    for (size_t i = actors_.size(); i-- > 1;)
        if (actors_[i].session == session) return &actors_[i];
    return nullptr;
}

GriefReport grief_report(const JournalStore& store, uint32_t session, uint64_t since_ns, const Map& map) {
    GriefReport report;
    report.whole_journal = store.size() == 0 || store.at(store.first()).time_ns >= since_ns;
    const size_t column_cells = size_t(map.size_z) == 0 ? 1 : map.size_z;
    // Who last made each cell solid, for the cells the player took: found in
    // a second walk, as the builder may come before the window.
    std::unordered_map<uint32_t, uint16_t> builder;
    std::map<std::pair<int, int>, size_t> areas;
    auto counted = [&](const JournalEntry& e) {
        return e.time_ns >= since_ns && e.cause != BlockCause::Undo && store.of_session(e, session);
    };
    for (uint64_t seq = store.first(); seq < store.end(); ++seq) {
        const JournalEntry& e = store.at(seq);
        if (!counted(e)) continue;
        if (word_solid(e.after))
            report.built++;
        else if (e.fell)
            report.fell++;
        else
            report.destroyed++;
        if (!word_solid(e.after)) builder.emplace(e.cell, 0);
        const size_t column = e.cell / column_cells;
        const int x = map.size_y ? int(column / map.size_y) : 0, y = map.size_y ? int(column % map.size_y) : 0;
        areas[{x / GRIEF_AREA_SIDE, y / GRIEF_AREA_SIDE}]++;
    }
    if (!builder.empty()) {
        for (uint64_t seq = store.first(); seq < store.end(); ++seq) {
            const JournalEntry& e = store.at(seq);
            auto found = builder.find(e.cell);
            if (found == builder.end()) continue;
            if (counted(e) && !word_solid(e.after)) {
                const uint16_t by = found->second;
                if (by != 0 && store.actor(by).team == store.actor(e.actor).team) report.own_team_taken++;
            }
            // A fall or an undo putting a block back is no one's building.
            found->second = word_solid(e.after) && e.cause != BlockCause::Undo ? e.actor : 0;
        }
    }
    std::vector<GriefArea> ranked;
    for (const auto& [key, count] : areas)
        ranked.push_back(
            GriefArea{.x = key.first * GRIEF_AREA_SIDE, .y = key.second * GRIEF_AREA_SIDE, .changes = count});
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const GriefArea& a, const GriefArea& b) { return a.changes > b.changes; });
    if (ranked.size() > GRIEF_AREAS_SHOWN) ranked.resize(GRIEF_AREAS_SHOWN);
    report.areas = std::move(ranked);
    return report;
}

namespace {

constexpr uint64_t NO_PLACE = 0xFFFFFFFFull;

size_t table_size_for(size_t entries) {
    size_t n = 1024;
    // Half full at most; a million entries at most to begin with, grown beyond.
    while (n < 2 * std::min<size_t>(entries, 1u << 20)) n *= 2;
    return n;
}

uint64_t slot_hash(uint32_t cell) { return (uint64_t(cell) * 0x9E3779B97F4A7C15ull) >> 20; }

}  // namespace

UndoPlanner::UndoPlanner(uint32_t session, uint64_t since_ns, size_t entries)
    : session_(session), since_ns_(since_ns), slots_(table_size_for(entries), 0) {}

void UndoPlanner::grow() {
    std::vector<uint64_t> old(slots_.size() * 2, 0);
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (uint64_t slot : old) {
        if (slot == 0) continue;
        size_t i = slot_hash(uint32_t((slot >> 32) - 1)) & mask;
        while (slots_[i] != 0) i = (i + 1) & mask;
        slots_[i] = slot;
    }
}

void UndoPlanner::feed(const JournalStore& store, const JournalEntry& e) {
    const bool everyone = session_ == 0;
    const bool in_window = e.time_ns >= since_ns_;
    const bool mine = in_window && (everyone || (e.cause != BlockCause::Undo && store.of_session(e, session_)));
    // The cell's slot: the one holding it, or the empty one where it would go.
    uint64_t* slot = nullptr;
    {
        const size_t mask = slots_.size() - 1;
        for (size_t i = slot_hash(e.cell) & mask;; i = (i + 1) & mask) {
            if (slots_[i] == 0 || (slots_[i] >> 32) == uint64_t(e.cell) + 1) {
                slot = &slots_[i];
                break;
            }
        }
    }
    const uint64_t place = *slot == 0 ? NO_PLACE : (*slot & 0xFFFFFFFFull);
    if (mine) {
        if (place == NO_PLACE) {
            const bool fresh = *slot == 0;
            *slot = ((uint64_t(e.cell) + 1) << 32) | uint64_t(cells_.size());
            cells_.emplace_back(e.cell, Cell{.restore = e.before, .expect = e.after});
            if (fresh && ++used_ * 2 > slots_.size()) grow();
        } else {
            cells_[size_t(place)].second.expect = e.after;
        }
        return;
    }
    if (place == NO_PLACE) return;
    Cell& cell = cells_[size_t(place)].second;
    if (e.cause == BlockCause::Undo) {
        // An undo settled this cell: nothing of the session's is left in it.
        // The slot stays, with no place, so the probe chains hold.
        cell.settled = true;
        *slot = ((uint64_t(e.cell) + 1) << 32) | NO_PLACE;
        return;
    }
    cell.others = true;
    cell.expect = e.after;
}

void UndoPlanner::release() {
    std::vector<std::pair<uint32_t, Cell>>().swap(cells_);
    std::vector<uint64_t>().swap(slots_);
}
