// The grief journal room: a listener of the game event stream that keeps
// every cell change of the current map (journal/journal_store.h) charged to
// a player's session, and the staff commands that read it: /griefcheck,
// /undo and /rollback (an undo runs as a job over game steps).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>

#include "core/types.h"
#include "events/event_bus.h"
#include "journal/journal_job.h"
#include "journal/journal_store.h"

struct Server;

class JournalRoom : public EventListener {
  public:
    explicit JournalRoom(size_t max_changes) : store_(max_changes) {}
    void on_event(Server& server, GameEvent& event) override;

    // Starts afresh for the current map, with the settings' length, and
    // turns the map's recording on (off when the length is 0).
    void start_map(Server& server);

    const JournalStore& store() const { return store_; }
    // The session a connected player id is in now; 0 when it has changed nothing yet.
    uint32_t current_session(uint8_t id) const;

    // Queues a job (an undo or a griefcheck); the jobs run one after another.
    void start_job(std::unique_ptr<JournalJob> job);
    bool undo_running() const;
    bool jobs_running() const { return !jobs_.empty(); }
    // Runs a slice of the first job (also called by each game step).
    void step_jobs(Server& server);
    JobBudget& budget() { return budget_; }

  private:
    uint16_t actor_for(Server& server, uint8_t id, bool departed);

    JournalStore store_;
    std::array<uint16_t, MAX_PLAYERS> current_{};  // actor row of each connected id
    std::array<uint16_t, MAX_PLAYERS> left_{};     // the last row of each id's session that ended
    std::array<uint64_t, MAX_PLAYERS> joined_ns_{};
    std::deque<std::unique_ptr<JournalJob>> jobs_;
    JobBudget budget_;
};
