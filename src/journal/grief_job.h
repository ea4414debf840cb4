// /griefcheck as a job: the two walks of the journal a slice a step, then
// the reply.
#pragma once

#include <cstdint>
#include <string>

#include "journal/journal_job.h"
#include "journal/journal_store.h"

class GriefJob final : public JournalJob {
  public:
    // heading: the reply's first line, as it reads when the window does not
    // reach past the journal; whole: as it reads when it does.
    GriefJob(const JournalStore& store, uint32_t session, uint64_t since_ns, const Map& map, JobCaller caller,
             std::string heading, std::string whole);
    bool step(Server& server, const JournalStore& store, const JobBudget& budget) override;
    void cancel(Server& server) override;
    bool is_undo() const override { return false; }

  private:
    enum class Phase : uint8_t { First, Second, Done };
    GriefCounter counter_;
    Phase phase_ = Phase::First;
    uint64_t begin_, read_, read_end_;
    JobCaller caller_;
    std::string heading_, whole_;
};

// The reply's lines after the heading.
std::vector<std::string> grief_lines(const GriefReport& report);
