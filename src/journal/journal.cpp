#include "journal/journal.h"

#include <utility>

#include "core/server.h"

void JournalRoom::start_map(Server& server) {
    // The jobs' plans name cells of the old world.
    std::deque<std::unique_ptr<JournalJob>> stopped;
    stopped.swap(jobs_);
    for (const auto& job : stopped) job->cancel(server);
    store_.reset(server.config.journal_max_changes);
    current_.fill(0);
    left_.fill(0);
    // The players still connected go on from their join time.
    Map& map = server.match.map;
    map.record_changes = store_.limit() != 0;
    // Whatever the reset itself did (the babel platform) is the map, not a change.
    map.cell_changes.clear();
}

uint32_t JournalRoom::current_session(uint8_t id) const {
    return id < MAX_PLAYERS && current_[id] != 0 ? store_.actor(current_[id]).session : 0;
}

uint16_t JournalRoom::actor_for(Server& server, uint8_t id, bool departed) {
    if (id >= MAX_PLAYERS) return 0;
    if (departed) return left_[id];
    const Player* p = server.players.get(id);
    if (!p) return left_[id];
    uint16_t row = current_[id];
    if (row != 0) {
        const JournalActor& a = store_.actor(row);
        if (a.team == uint8_t(p->team) && a.name == p->name) return row;
    }
    // A new session, or the same one on another team or under another name.
    const uint32_t session = row != 0 ? store_.actor(row).session : store_.new_session();
    const uint64_t joined = joined_ns_[id] != 0 ? joined_ns_[id] : server.now_ns();
    row = store_.add_actor(
        JournalActor{.session = session, .id = id, .team = uint8_t(p->team), .joined_ns = joined, .name = p->name});
    current_[id] = row;
    return row;
}

void JournalRoom::on_event(Server& server, GameEvent& event) {
    if (const BlocksChangedEvent* changed = std::get_if<BlocksChangedEvent>(&event)) {
        const uint16_t actor = actor_for(server, changed->player_id, changed->departed);
        store_.append(server.now_ns(), actor, changed->cause, changed->changes);
    } else if (std::holds_alternative<TickEvent>(event)) {
        step_jobs(server);
    } else if (const JoinEvent* joined = std::get_if<JoinEvent>(&event)) {
        if (joined->player_id < MAX_PLAYERS && current_[joined->player_id] == 0)
            joined_ns_[joined->player_id] = server.now_ns();
    } else if (const LeaveEvent* left = std::get_if<LeaveEvent>(&event)) {
        // Its id may go to a newcomer at once: the session is closed here.
        const uint8_t id = left->player_id;
        if (id < MAX_PLAYERS) {
            // Grenades still in the air go off as the leaver's: they need its row.
            const Player* p = server.players.get(id);
            if (current_[id] == 0 && p && !p->live_grenades.empty()) actor_for(server, id, false);
            if (current_[id] != 0) left_[id] = current_[id];
            current_[id] = 0;
            joined_ns_[id] = 0;
        }
    } else if (std::holds_alternative<MapStartEvent>(event)) {
        start_map(server);
    }
}

void JournalRoom::start_job(std::unique_ptr<JournalJob> job) { jobs_.push_back(std::move(job)); }

bool JournalRoom::undo_running() const {
    for (const auto& job : jobs_)
        if (job->is_undo()) return true;
    return false;
}

void JournalRoom::step_jobs(Server& server) {
    if (jobs_.empty()) return;
    if (jobs_.front()->step(server, store_, budget_)) jobs_.pop_front();
}
