/*
 * Counts one session's changes in slices, so that a long journal does not hold up a game step. The
 * range is fixed at construction and read once, or twice when the counter asks for it; the second
 * walk may begin in the same call that ends the first. After the last entry the report is turned
 * into text for the caller, and step returns true so that the room drops the job.
 */
#include "journal/grief_job.h"

#include <algorithm>
#include <utility>

namespace {

// The clock is read once per this many entries, so a slice overruns its time by about one such
// chunk at most.
constexpr uint64_t ENTRIES_PER_CLOCK_LOOK = 4096;

}  // namespace

GriefJob::GriefJob(const JournalStore& store, uint32_t session, uint64_t since_ns, const Map& map, JobCaller caller,
                   std::string heading, std::string whole)
    : counter_(store, session, since_ns, map),
      begin_(store.first()),
      read_(store.first()),
      read_end_(store.end()),
      caller_(std::move(caller)),
      heading_(std::move(heading)),
      whole_(std::move(whole)) {}

bool GriefJob::step(Server& server, const JournalStore& store, const JobBudget& budget) {
    const uint64_t started = job_clock_ns();
    while (phase_ != Phase::Done) {
        // Entries the ring dropped meanwhile are gone: what is left is read.
        read_ = std::max(read_, store.first());
        // If the ring has dropped entries past read_end_, stop falls below read_ and the walk ends
        // with nothing more read.
        const uint64_t stop = std::min(read_end_, read_ + budget.entries_per_step);
        while (read_ < stop) {
            const uint64_t chunk = std::min(stop, read_ + ENTRIES_PER_CLOCK_LOOK);
            for (; read_ < chunk; ++read_) {
                const JournalEntry& e = store.at(read_);
                if (phase_ == Phase::First)
                    counter_.first_walk(store, e);
                else
                    counter_.second_walk(store, e);
            }
            if (job_over_time(started, budget)) break;
        }
        if (read_ < read_end_) return false;
        if (phase_ == Phase::First && counter_.needs_second_walk()) {
            phase_ = Phase::Second;
            read_ = begin_;
        } else {
            phase_ = Phase::Done;
        }
        if (phase_ != Phase::Done && job_over_time(started, budget)) return false;
    }
    // result() appends the areas and frees the tables, so it is to be called only once per job.
    const GriefReport report = counter_.result();
    std::vector<std::string> lines = grief_lines(report);
    lines.insert(lines.begin(), report.whole_journal ? whole_ : heading_);
    answer_job_caller(server, caller_, lines);
    return true;
}

void GriefJob::cancel(Server& server) {
    // A finished job has answered already, and a second reply must not follow.
    if (phase_ == Phase::Done) return;
    phase_ = Phase::Done;
    answer_job_caller(server, caller_, {"Griefcheck stopped: the map changed"});
}

std::vector<std::string> grief_lines(const GriefReport& r) {
    std::vector<std::string> lines = {
        "Built: " + std::to_string(r.built),
        "Destroyed: " + std::to_string(r.destroyed),
        "Fell after their removals: " + std::to_string(r.fell),
        "Taken from their own team: " + std::to_string(r.own_team_taken),
    };
    for (const GriefArea& a : r.areas)
        lines.push_back("At x " + std::to_string(a.x) + "-" + std::to_string(a.x + GRIEF_AREA_SIDE - 1) + ", y " +
                        std::to_string(a.y) + "-" + std::to_string(a.y + GRIEF_AREA_SIDE - 1) + ": " +
                        std::to_string(a.changes) + " changes");
    return lines;
}
