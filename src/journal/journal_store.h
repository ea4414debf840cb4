// The block journal of one map: every change of a cell, when, by whom and
// from what to what, in a ring of fixed length (the oldest go first), and the
// actors the changes are charged to. A pure store: no Server, no packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "events/game_event.h"
#include "world/map.h"

// One change: 24 bytes.
struct JournalEntry {
    uint64_t time_ns = 0;
    uint32_t cell = 0;  // index into Map::blocks
    uint32_t before = 0, after = 0;
    uint16_t actor = 0;  // index into the actors; 0 is nobody (the map, a script, a command)
    BlockCause cause = BlockCause::None;
    uint8_t fell = 0;
};
static_assert(sizeof(JournalEntry) == 24);

// Who a change is charged to: one player's session (from join to leave) on
// one team. A team change starts a new row of the same session, so each row
// says which team the player was on when it made its changes.
struct JournalActor {
    uint32_t session = 0;  // 0 for nobody
    uint8_t id = 0;
    uint8_t team = 0;
    uint64_t joined_ns = 0;
    std::string name;
};

// Whether two block words are the same state of a cell: air is air whatever its colour.
inline bool same_cell_state(uint32_t a, uint32_t b) { return a == b || ((a | b) & BLOCK_SOLID_BIT) == 0; }
inline bool word_solid(uint32_t word) { return (word & BLOCK_SOLID_BIT) != 0; }

class JournalStore {
  public:
    // At most this many actor rows; changes of later ones are charged to nobody.
    static constexpr size_t MAX_ACTORS = 65535;

    explicit JournalStore(size_t max_changes = 0) { reset(max_changes); }

    // A new map: no changes, no actors, the given length.
    void reset(size_t max_changes);
    void clear();

    // Appends the batch, each change charged to the actor. Once the ring is
    // full each change overwrites the oldest.
    void append(uint64_t now_ns, uint16_t actor, BlockCause cause, std::span<const CellChange> changes);

    // Entries are numbered from 0 for the map; those from first() to end() - 1 are held.
    uint64_t first() const { return end_ - size(); }
    uint64_t end() const { return end_; }
    size_t size() const { return entries_.size(); }
    size_t limit() const { return limit_; }
    const JournalEntry& at(uint64_t seq) const { return entries_[size_t(seq % limit_)]; }

    // Adds an actor row; returns its index, or 0 when the table is full.
    uint16_t add_actor(JournalActor actor);
    const JournalActor& actor(uint16_t index) const { return actors_[index]; }
    size_t actor_count() const { return actors_.size(); }
    uint32_t new_session() { return ++last_session_; }
    // The latest session with exactly this name (case as written), if any.
    std::optional<uint32_t> latest_session(std::string_view name) const;
    // The newest row of a session, for its name and id.
    const JournalActor* session_actor(uint32_t session) const;
    bool of_session(const JournalEntry& e, uint32_t session) const {
        return e.actor != 0 && actors_[e.actor].session == session;
    }

  private:
    size_t limit_ = 0;
    uint64_t end_ = 0;
    std::vector<JournalEntry> entries_;  // a ring once it holds limit_ entries
    std::vector<JournalActor> actors_;
    uint32_t last_session_ = 0;
};

// A map from cell index to a 32-bit value by open addressing: one
// allocation, freed at once, where a node per cell would cost a large walk of
// the journal milliseconds to build and to free.
class CellTable {
  public:
    explicit CellTable(size_t expected = 0);
    // The cell's value, added as `fresh` when the cell is not there yet.
    uint32_t& at(uint32_t cell, uint32_t fresh, bool* added = nullptr);
    // The cell's value, or null.
    uint32_t* find(uint32_t cell);
    bool empty() const { return used_ == 0; }
    void release();

  private:
    size_t slot_of(uint32_t cell) const;  // the one holding it, or the empty one where it would go
    void grow();
    std::vector<uint32_t> keys_;  // cell + 1; 0: empty
    std::vector<uint32_t> values_;
    size_t used_ = 0;
};

// What /griefcheck tells of one session over a time window.
struct GriefArea {
    int x = 0, y = 0;  // the area's first column; it spans GRIEF_AREA_SIDE columns each way
    size_t changes = 0;
};
constexpr int GRIEF_AREA_SIDE = 16;
constexpr size_t GRIEF_AREAS_SHOWN = 3;

struct GriefReport {
    size_t built = 0;              // cells the player made solid or recoloured
    size_t destroyed = 0;          // solid cells the player took
    size_t fell = 0;               // solid cells that fell because of the player's removals
    size_t own_team_taken = 0;     // of destroyed and fell: cells a player of its own team had built
    std::vector<GriefArea> areas;  // most changes first, at most GRIEF_AREAS_SHOWN
    bool whole_journal = false;    // the window reaches back past the oldest change held
};

// Counts what /griefcheck tells of a session's changes (an undo's own left
// out) from since_ns on, in two walks of the journal, each fed entry by entry
// in the journal's order so that a caller may spread them over passes: the
// first counts, the second finds who built each cell the player took.
class GriefCounter {
  public:
    GriefCounter(const JournalStore& store, uint32_t session, uint64_t since_ns, const Map& map);
    void first_walk(const JournalStore& store, const JournalEntry& e);
    // Needed only when the first walk found cells the player took.
    bool needs_second_walk() const { return !builder_.empty(); }
    void second_walk(const JournalStore& store, const JournalEntry& e);
    GriefReport result();

  private:
    bool counted(const JournalStore& store, const JournalEntry& e) const {
        return e.time_ns >= since_ns_ && e.cause != BlockCause::Undo && store.of_session(e, session_);
    }
    uint32_t session_;
    uint64_t since_ns_;
    uint16_t size_y_, size_z_;
    GriefReport report_;
    CellTable builder_;                               // the cells the player took -> the actor that last built them
    std::vector<std::pair<uint32_t, size_t>> areas_;  // area key -> changes
    CellTable area_of_;                               // area key -> index into areas_
};

// Both walks at once, for callers that need no spreading.
GriefReport grief_report(const JournalStore& store, uint32_t session, uint64_t since_ns, const Map& map);

// What an undo finds to do, fed one entry at a time in the journal's order:
// for each cell the session (or, for a rollback, anyone) changed in the
// window, the state to put back and the state the journal last gave it.
// A cell someone else changed after the session did is left alone; an
// undo's own change ends the session's account of that cell.
class UndoPlanner {
  public:
    struct Cell {
        uint32_t restore = 0;  // the block word before the first change in the window
        uint32_t expect = 0;   // the block word after the last change journaled
        bool others = false;   // someone else changed it since
        bool settled = false;  // an undo put it back since
    };
    // session 0: every actor's changes (a rollback). entries: about how many
    // will be fed, to size the table once.
    UndoPlanner(uint32_t session, uint64_t since_ns, size_t entries = 0);
    void feed(const JournalStore& store, const JournalEntry& e);
    // Every cell fed, in the order each was first changed, with its account.
    // What to do with each: nothing when settled, or when the state to put
    // back is the state it has (see todo()); leave it when others is set.
    const std::vector<std::pair<uint32_t, Cell>>& cells() const { return cells_; }
    static bool todo(const Cell& c) { return !c.settled && !c.others && !same_cell_state(c.restore, c.expect); }
    // Frees the tables once the plan has been taken.
    void release();

  private:
    uint32_t session_;
    uint64_t since_ns_;
    std::vector<std::pair<uint32_t, Cell>> cells_;
    CellTable place_;  // cell -> its place in cells_, NO_PLACE once settled
};
