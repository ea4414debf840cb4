// /undo and /rollback as a job spread over game steps: first the journal is
// read, a slice a step, into what each cell should go back to; then the
// blocks are put back (all placements first, in runs of one colour), then
// taken away (as destroys, so the floating rule runs alike everywhere). The
// caller hears once the last slice is done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/player.h"
#include "core/types.h"
#include "journal/journal_store.h"

struct Server;
struct CommandCall;
class LaterReplies;

// How much one step may do; each slice also stops after time_budget_ns.
struct UndoBudget {
    size_t entries_per_step = 50'000;  // journal entries read
    size_t cells_per_step = 1'000;     // cells put back or taken
    uint64_t time_budget_ns = 1'000'000;
};

// Who hears of the job: the console (and the control socket's client that
// waits for it) or a player's connection, which a later one in its slot is not.
struct UndoCaller {
    bool from_console = true;
    std::shared_ptr<LaterReplies> later;
    uint8_t id = 0;
    ENetPeer* peer = nullptr;
    uint32_t connect_id = 0;
};
UndoCaller undo_caller(const CommandCall& call);
// A reply to the caller now or later; a player who has left hears nothing.
void answer_undo_caller(Server& server, const UndoCaller& caller, const std::string& text);

class UndoJob {
  public:
    // session 0: everyone's changes (a rollback). what names the job in its reply.
    UndoJob(const JournalStore& store, uint32_t session, uint64_t since_ns, UndoCaller caller, std::string what);

    // One slice; true once the job is done (its reply sent).
    bool step(Server& server, const JournalStore& store, const UndoBudget& budget);
    // The map changed under the job: it stops and says so.
    void cancel(Server& server);
    const UndoCaller& caller() const { return caller_; }

  private:
    enum class Phase : uint8_t { Read, Plan, Place, Take, Done };
    struct Put {
        uint32_t cell;
        uint32_t restore;
        uint32_t expect;
    };
    bool plan_slice(const UndoBudget& budget, uint64_t started);
    bool place_slice(Server& server, const UndoBudget& budget, uint64_t started);
    bool take_slice(Server& server, const UndoBudget& budget, uint64_t started);
    void finish(Server& server);

    Phase phase_ = Phase::Read;
    UndoPlanner planner_;
    uint64_t read_ = 0, read_end_ = 0;
    UndoCaller caller_;
    std::string what_;
    // Placements grouped by colour, each group in the order its cells were
    // first changed; the takes in that order too.
    std::vector<std::vector<Put>> place_;
    std::vector<Put> take_;
    std::unordered_map<uint32_t, size_t> group_of_;  // colour -> its group
    size_t group_ = 0, next_ = 0;
    size_t restored_ = 0, changed_since_ = 0, fixed_ = 0, others_ = 0;
};

// Where a cell index lies, for a map of this size.
Vector3i cell_position(uint32_t cell, uint16_t size_y, uint16_t size_z);
