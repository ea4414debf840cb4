// /undo and /rollback as a job spread over game steps: first the journal is
// read, a slice a step, into what each cell should go back to; then the
// blocks are put back (all placements first, in runs of one colour), then
// taken away (as destroys, so the floating rule runs alike everywhere). The
// caller hears once the last slice is done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/types.h"
#include "journal/journal_job.h"
#include "journal/journal_store.h"

struct Server;

class UndoJob final : public JournalJob {
  public:
    // session 0: everyone's changes (a rollback). what names the job in its reply.
    UndoJob(const JournalStore& store, uint32_t session, uint64_t since_ns, JobCaller caller, std::string what);

    bool step(Server& server, const JournalStore& store, const JobBudget& budget) override;
    void cancel(Server& server) override;
    bool is_undo() const override { return true; }

  private:
    enum class Phase : uint8_t { Read, Plan, Place, Take, Done };
    struct Put {
        uint32_t cell;
        uint32_t restore;
        uint32_t expect;
    };
    bool plan_slice(const JobBudget& budget, uint64_t started);
    bool place_slice(Server& server, const JobBudget& budget, uint64_t started);
    bool take_slice(Server& server, const JobBudget& budget, uint64_t started);
    void finish(Server& server);

    Phase phase_ = Phase::Read;
    UndoPlanner planner_;
    uint64_t read_ = 0, read_end_ = 0;
    JobCaller caller_;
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
