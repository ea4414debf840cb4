#include "journal/undo_job.h"

#include <algorithm>
#include <chrono>
#include <span>
#include <unordered_map>

#include "core/command.h"
#include "core/server.h"
#include "events/emit.h"
#include "log/messages.h"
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

uint64_t steady_ns() {
    return uint64_t(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

bool over_time(uint64_t started, const UndoBudget& budget) { return steady_ns() - started > budget.time_budget_ns; }

Player* still_there(Server& server, const UndoCaller& caller) {
    Player* p = server.players.get(caller.id);
    if (!p || p->state == STATE_LEFT || !p->peer || p->peer != caller.peer || p->peer->connectID != caller.connect_id)
        return nullptr;
    return p;
}

// The cell's live word; anything outside the map reads as air.
uint32_t live_word(const Map& map, Vector3i c) {
    return map.in_bounds(c.x, c.y, c.z) ? map.column(c.x, c.y)[c.z] : BLOCK_REMOVED;
}

}  // namespace

Vector3i cell_position(uint32_t cell, uint16_t size_y, uint16_t size_z) {
    const uint32_t z = size_z ? cell % size_z : 0;
    const uint32_t column = size_z ? cell / size_z : 0;
    const uint32_t y = size_y ? column % size_y : 0;
    const uint32_t x = size_y ? column / size_y : 0;
    return Vector3i{int32_t(x), int32_t(y), int32_t(z)};
}

UndoCaller undo_caller(const CommandCall& call) {
    UndoCaller caller;
    caller.from_console = call.from_console || !call.player;
    if (!caller.from_console) {
        caller.id = call.player->id;
        caller.peer = call.player->peer;
        caller.connect_id = call.player->peer ? call.player->peer->connectID : 0;
    } else if ((caller.later = later_replies_here())) {
        caller.later->expect();
    }
    return caller;
}

void answer_undo_caller(Server& server, const UndoCaller& caller, const std::string& text) {
    if (caller.from_console)
        send_later_console_reply(caller.later, text);
    else if (Player* p = still_there(server, caller))
        send_reply(server, p, false, "%s", text.c_str());
}

UndoJob::UndoJob(const JournalStore& store, uint32_t session, uint64_t since_ns, UndoCaller caller, std::string what)
    : planner_(session, since_ns, store.size()),
      read_(store.first()),
      read_end_(store.end()),
      caller_(std::move(caller)),
      what_(std::move(what)) {}

bool UndoJob::step(Server& server, const JournalStore& store, const UndoBudget& budget) {
    const uint64_t started = steady_ns();
    if (phase_ == Phase::Read) {
        // Entries the ring dropped meanwhile are gone: what is left is read.
        read_ = std::max(read_, store.first());
        const uint64_t stop = std::min(read_end_, read_ + budget.entries_per_step);
        while (read_ < stop) {
            const uint64_t chunk = std::min(stop, read_ + ENTRIES_PER_CLOCK_LOOK);
            for (; read_ < chunk; ++read_) planner_.feed(store, store.at(read_));
            if (over_time(started, budget)) break;
        }
        if (read_ < read_end_) return false;
        phase_ = Phase::Plan;
        next_ = 0;
    }
    if (phase_ == Phase::Plan) {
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

bool UndoJob::plan_slice(const UndoBudget& budget, uint64_t started) {
    const auto& cells = planner_.cells();
    while (next_ < cells.size()) {
        if (over_time(started, budget)) return false;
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
            if (added) place_.emplace_back();
            place_[at->second].push_back(put);
        }
    }
    planner_.release();
    group_of_.clear();
    return true;
}

bool UndoJob::place_slice(Server& server, const UndoBudget& budget, uint64_t started) {
    Map& map = server.match.map;
    std::vector<Vector3i> run;
    size_t done = 0;
    while (group_ < place_.size()) {
        if (done >= budget.cells_per_step || over_time(started, budget)) break;
        const std::vector<Put>& group = place_[group_];
        if (next_ >= group.size()) {
            std::vector<Put>().swap(place_[group_]);
            group_++;
            next_ = 0;
            continue;
        }
        const uint32_t color = group[next_].restore & 0xFFFFFFu;
        run.clear();
        for (; next_ < group.size() && run.size() < RUN_LIMIT && done < budget.cells_per_step; ++next_, ++done) {
            const Put& put = group[next_];
            const Vector3i c = cell_position(put.cell, map.size_y, map.size_z);
            const uint32_t live = live_word(map, c);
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

bool UndoJob::take_slice(Server& server, const UndoBudget& budget, uint64_t started) {
    Map& map = server.match.map;
    size_t done = 0;
    for (; next_ < take_.size(); ++next_, ++done) {
        if (done >= budget.cells_per_step || (done % CELLS_PER_CLOCK_LOOK == 0 && over_time(started, budget))) break;
        const Put& put = take_[next_];
        const Vector3i c = cell_position(put.cell, map.size_y, map.size_z);
        const uint32_t live = live_word(map, c);
        if (same_cell_state(live, put.restore)) {
            restored_++;  // gone already: it fell with an earlier one
        } else if (!same_cell_state(live, put.expect)) {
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
    if (others_ + changed_since_ != 0)
        lines.push_back(std::to_string(others_ + changed_since_) + " cells left: changed by others since");
    if (fixed_ != 0) lines.push_back(std::to_string(fixed_) + " cells left: they cannot be changed");
    // One more reply to wait for per extra line, before any of them arrives.
    if (caller_.later)
        for (size_t i = 1; i < lines.size(); ++i) caller_.later->expect();
    for (const std::string& line : lines) answer_undo_caller(server, caller_, line);
}

void UndoJob::cancel(Server& server) {
    if (phase_ == Phase::Done) return;
    phase_ = Phase::Done;
    answer_undo_caller(server, caller_, what_ + " stopped: the map changed");
}
