/*
 * Puts map cells back to an earlier journaled state, one budgeted slice at a time. step() feeds
 * the journal to planner_, sorts the planned cells into place_ (solid again, by colour) and take_
 * (air again), then works through place_ before take_. A slice returns false while work is left,
 * and the next step() resumes from the cursors read_, group_ and next_. Each cell's live word is
 * checked against the plan just before it is changed, since the map may change between steps.
 */
#include "journal/undo_job.h"

#include <algorithm>
#include <span>
#include <unordered_map>

#include "core/server.h"
#include "events/emit.h"
#include "world/block_effects.h"
#include "world/building.h"
#include "world/map.h"
#include "world/world.h"

namespace {

// The time budget is looked at once per this many cells taken, and after
// each run of placements, which is cut at RUN_LIMIT cells: a run lends its
// colour once, so a long one costs two colour packets per RUN_LIMIT blocks.
constexpr size_t CELLS_PER_CLOCK_LOOK = 16;
constexpr size_t RUN_LIMIT = 64;
constexpr uint64_t ENTRIES_PER_CLOCK_LOOK = 4096;

// The cell's live word; anything outside the map reads as air.
uint32_t live_word(const Map& map, Vector3i c) {
    return map.in_bounds(c.x, c.y, c.z) ? map.column(c.x, c.y)[c.z] : BLOCK_REMOVED;
}

}  // namespace

// Undoes cell = (x * size_y + y) * size_z + z. With size_y 512 and size_z 64, cell 32902 gives z 6
// and column 514, hence y 2 and x 1. A zero size yields 0 instead of a division by zero.
Vector3i cell_position(uint32_t cell, uint16_t size_y, uint16_t size_z) {
    const uint32_t z = size_z ? cell % size_z : 0;
    const uint32_t column = size_z ? cell / size_z : 0;
    const uint32_t y = size_y ? column % size_y : 0;
    const uint32_t x = size_y ? column / size_y : 0;
    return Vector3i{int32_t(x), int32_t(y), int32_t(z)};
}

// The range to read is fixed here, so changes journaled while the job runs are not planned for.
UndoJob::UndoJob(const JournalStore& store, uint32_t session, uint64_t since_ns, JobCaller caller, std::string what)
    : planner_(session, since_ns, store.size()),
      read_(store.first()),
      read_end_(store.end()),
      caller_(std::move(caller)),
      what_(std::move(what)) {}

bool UndoJob::step(Server& server, const JournalStore& store, const JobBudget& budget) {
    const uint64_t started = job_clock_ns();
    if (phase_ == Phase::Read) {
        // Entries the ring dropped meanwhile are gone: what is left is read.
        read_ = std::max(read_, store.first());
        // If the ring has moved past read_end_, read_ is already at or beyond stop: the loop is
        // skipped and the phase ends.
        const uint64_t stop = std::min(read_end_, read_ + budget.entries_per_step);
        while (read_ < stop) {
            const uint64_t chunk = std::min(stop, read_ + ENTRIES_PER_CLOCK_LOOK);
            for (; read_ < chunk; ++read_) planner_.feed(store, store.at(read_));
            if (job_over_time(started, budget)) break;
        }
        // Planning waits for the last entry, as a later one can still alter a cell's expect,
        // others or settled.
        if (read_ < read_end_) return false;
        phase_ = Phase::Plan;
        next_ = 0;
    }
    if (phase_ == Phase::Plan) {
        // Phases that finish early run on into the next within one step, sharing the time since
        // started; the cell count, though, begins anew in each slice.
        if (!plan_slice(budget, started)) return false;
        phase_ = Phase::Place;
        next_ = 0;
    }
    if (phase_ == Phase::Place) {
        if (!place_slice(server, budget, started)) return false;
        phase_ = Phase::Take;
        next_ = 0;
    }
    if (phase_ == Phase::Take) {
        if (!take_slice(server, budget, started)) return false;
        phase_ = Phase::Done;
        finish(server);
    }
    return true;
}

bool UndoJob::plan_slice(const JobBudget& budget, uint64_t started) {
    const auto& cells = planner_.cells();
    while (next_ < cells.size()) {
        if (job_over_time(started, budget)) return false;
        const size_t chunk = std::min(cells.size(), next_ + size_t(ENTRIES_PER_CLOCK_LOOK));
        for (; next_ < chunk; ++next_) {
            const auto& [cell, plan] = cells[next_];
            if (plan.others && !plan.settled) others_++;
            if (!UndoPlanner::todo(plan)) continue;
            const Put put{cell, plan.restore, plan.expect};
            if (!word_solid(plan.restore)) {
                take_.push_back(put);
                continue;
            }
            // Runs of one colour, so each run lends its colour once.
            auto [at, added] = group_of_.try_emplace(plan.restore & 0xFFFFFFu, place_.size());
            // try_emplace stored place_.size() as the new colour's index, so the group must be
            // appended before anything else is.
            if (added) place_.emplace_back();
            place_[at->second].push_back(put);
        }
    }
    planner_.release();
    group_of_.clear();
    return true;
}

bool UndoJob::place_slice(Server& server, const JobBudget& budget, uint64_t started) {
    Map& map = server.match.map;
    std::vector<Vector3i> run;
    size_t done = 0;
    while (group_ < place_.size()) {
        if (done >= budget.cells_per_step || job_over_time(started, budget)) break;
        const std::vector<Put>& group = place_[group_];
        if (next_ >= group.size()) {
            // Swapping with an empty vector frees the group's memory now; clear() would keep its
            // capacity.
            std::vector<Put>().swap(place_[group_]);
            group_++;
            next_ = 0;
            continue;
        }
        const uint32_t color = group[next_].restore & 0xFFFFFFu;
        run.clear();
        // Skipped cells use up the budget too. With cells_per_step at 100 and 150 placeable cells
        // of one colour, this step makes runs of 64 and 36, and the next one takes the other 50.
        for (; next_ < group.size() && run.size() < RUN_LIMIT && done < budget.cells_per_step; ++next_, ++done) {
            const Put& put = group[next_];
            const Vector3i c = cell_position(put.cell, map.size_y, map.size_z);
            const uint32_t live = live_word(map, c);
            // Tested before expect, so a cell that already has its old state counts as restored,
            // not as changed by others.
            if (same_cell_state(live, put.restore)) {
                restored_++;  // back already
            } else if (!same_cell_state(live, put.expect)) {
                changed_since_++;  // someone changed it after the job began
            } else if (!babel_may_destroy(server, c.x, c.y, c.z)) {
                fixed_++;
            } else {
                run.push_back(c);
            }
        }
        restored_ += place_blocks_for_all(server, run, color);
    }
    emit_blocks_changed(server, nullptr, BlockCause::Undo);
    return group_ >= place_.size();
}

bool UndoJob::take_slice(Server& server, const JobBudget& budget, uint64_t started) {
    Map& map = server.match.map;
    size_t done = 0;
    for (; next_ < take_.size(); ++next_, ++done) {
        // The clock is read at done 0, 16, 32 and so on, so a step already out of time takes
        // nothing.
        if (done >= budget.cells_per_step || (done % CELLS_PER_CLOCK_LOOK == 0 && job_over_time(started, budget)))
            break;
        const Put& put = take_[next_];
        const Vector3i c = cell_position(put.cell, map.size_y, map.size_z);
        const uint32_t live = live_word(map, c);
        if (same_cell_state(live, put.restore)) {
            restored_++;  // gone already: it fell with an earlier one
        } else if (!same_cell_state(live, put.expect)) {
            // expect is solid for every cell in take_, so even a recoloured block no longer
            // matches and is left standing.
            changed_since_++;
        } else if (!babel_may_destroy(server, c.x, c.y, c.z) || !take_block_for_all(server, c)) {
            fixed_++;  // below the destructible layers, or the babel platform
        } else {
            restored_++;
        }
    }
    emit_blocks_changed(server, nullptr, BlockCause::Undo);
    settle_objects(server);
    return next_ >= take_.size();
}

void UndoJob::finish(Server& server) {
    std::vector<std::string> lines;
    lines.push_back(what_ + " done: " + std::to_string(restored_) + " cells put back");
    // others_ comes from the journal, changed_since_ from the live map; the caller gets them as
    // one sum.
    if (others_ + changed_since_ != 0)
        lines.push_back(std::to_string(others_ + changed_since_) + " cells left: changed by others since");
    if (fixed_ != 0) lines.push_back(std::to_string(fixed_) + " cells left: they cannot be changed");
    answer_job_caller(server, caller_, lines);
}

void UndoJob::cancel(Server& server) {
    // A finished job has already answered its caller. Otherwise Done makes any later step() return
    // true without touching the map.
    if (phase_ == Phase::Done) return;
    phase_ = Phase::Done;
    answer_job_caller(server, caller_, {what_ + " stopped: the map changed"});
}
