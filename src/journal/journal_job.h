// What the journal's commands have in common: a job run a slice per game
// step within a budget, and a caller who hears once it is done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/player.h"

struct Server;
struct CommandCall;
class JournalStore;
class LaterReplies;

// How much one step may do; each slice also stops after time_budget_ns.
struct JobBudget {
    size_t entries_per_step = 50'000;  // journal entries read
    size_t cells_per_step = 1'000;     // cells put back or taken
    uint64_t time_budget_ns = 1'000'000;
};

// Who hears of the job: the console (and the control socket's client that
// waits for it) or a player's connection, which a later one in its slot is not.
struct JobCaller {
    bool from_console = true;
    std::shared_ptr<LaterReplies> later;
    uint8_t id = 0;
    ENetPeer* peer = nullptr;
    uint32_t connect_id = 0;
};
JobCaller job_caller(const CommandCall& call);
// The job's reply, one line each, now or later; a player who has left hears nothing.
void answer_job_caller(Server& server, const JobCaller& caller, const std::vector<std::string>& lines);

class JournalJob {
  public:
    virtual ~JournalJob() = default;
    // One slice; true once the job is done (its reply sent).
    virtual bool step(Server& server, const JournalStore& store, const JobBudget& budget) = 0;
    // The map changed under the job: it stops and says so.
    virtual void cancel(Server& server) = 0;
    virtual bool is_undo() const = 0;
};

// A steady clock for the budgets, in nanoseconds.
uint64_t job_clock_ns();
inline bool job_over_time(uint64_t started, const JobBudget& budget) {
    return job_clock_ns() - started > budget.time_budget_ns;
}
