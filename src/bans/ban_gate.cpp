#include "bans/ban_gate.h"

#include <utility>

#include "core/command.h"
#include "core/server.h"
#include "log/log.h"
#include "log/messages.h"

namespace {

// The record of a connection that is still the one a ticket names.
Player* still_there(Server& server, const BanCaller& caller) {
    Player* p = server.players.get(caller.id);
    if (!p || p->state == STATE_LEFT || !p->peer || p->peer != caller.peer || p->peer->connectID != caller.connect_id)
        return nullptr;
    return p;
}

// A player who has left meanwhile hears nothing; the console always does.
void answer(Server& server, const BanTicket& ticket, const std::string& text) {
    if (ticket.from_console) {
        send_later_console_reply(ticket.later, text);
    } else if (Player* p = still_there(server, ticket.caller)) {
        send_reply(server, p, false, "%s", text.c_str());
    }
}

void written(Server& server, const BanInFlight& flight) {
    for (const BanTicket& ticket : flight.tickets) {
        // Only a ban that was saved removes anyone.
        if (ticket.changed)
            for (const BanCaller& target : ticket.remove)
                if (Player* p = still_there(server, target)) server.transport->disconnect(p->peer, REASON_BANNED);
        answer(server, ticket, ticket.text);
    }
}

// Takes back every write under way, newest first: each was made on top of
// the one that failed. The list is then the file's again.
void take_back_all(Server& server, const std::string& error) {
    BanSync& sync = server.ban_writes;
    std::deque<BanInFlight> flights = std::move(sync.in_flight);
    sync.in_flight.clear();
    for (auto flight = flights.rbegin(); flight != flights.rend(); ++flight)
        for (auto undo = flight->undo.rbegin(); undo != flight->undo.rend(); ++undo)
            ban_list_undo(server.ban_list, *undo);
    sync.replica_generation = flights.front().replica_generation;
    BanBatch resync;
    resync.type = BanBatch::Type::Resync;
    sync.writer->post(std::move(resync));

    const char* path = server.bans_path.c_str();
    for (const BanInFlight& flight : flights) {
        switch (flight.kind) {
            case BanBatchKind::Command:
                log_failure("Unable to write %s: %s", path, error.c_str());
                for (const BanTicket& ticket : flight.tickets) {
                    if (ticket.changed)
                        answer(server, ticket, "Ban list could not be written (" + error + "); nothing was changed");
                    else
                        answer(server, ticket, ticket.text);
                }
                break;
            case BanBatchKind::Expiry:
                log_failure("Unable to write %s: %s", path, error.c_str());
                break;
            case BanBatchKind::Creation:
                ban_list_report_unusable(server.ban_list, server.bans_path, std::nullopt, "cannot be created: " + error,
                                         error);
                break;
        }
    }
}

// Hands the writer the whole list when its copy follows another one (a list
// read at start or from a file someone else changed).
void sync_replica(Server& server) {
    BanSync& sync = server.ban_writes;
    if (sync.replica_generation == server.ban_list.generation) return;
    BanBatch batch;
    batch.type = BanBatch::Type::Sync;
    batch.path = server.bans_path;
    batch.changes.push_back(BanChange::replace(server.ban_list.document));
    sync.writer->post(std::move(batch));
    sync.replica_generation = server.ban_list.generation;
}

void commit(Server& server, BanBatchKind kind, std::vector<BanChange> changes, std::vector<BanTicket> tickets) {
    BanSync& sync = server.ban_writes;
    sync_replica(server);
    BanBatch batch;
    batch.seq = sync.next_seq++;
    batch.path = server.bans_path;
    BanInFlight flight;
    flight.seq = batch.seq;
    flight.kind = kind;
    flight.replica_generation = sync.replica_generation;
    flight.tickets = std::move(tickets);
    for (BanChange& change : changes) {
        BanChange mine = change;
        flight.undo.emplace_back();
        ban_list_apply(server.ban_list, std::move(mine), flight.undo.back());
        batch.changes.push_back(std::move(change));
    }
    // The writer makes the same changes, so its copy follows the list as it is now.
    sync.replica_generation = server.ban_list.generation;
    sync.in_flight.push_back(std::move(flight));
    sync.writer->post(std::move(batch));
    ban_writes_collect(server);
}

// The file is missing: the list becomes empty at once, written as a file of
// its own; if that fails, the last good list comes back.
void create_file(Server& server) {
    std::vector<BanChange> changes;
    changes.push_back(BanChange::replace(BanList().document));
    commit(server, BanBatchKind::Creation, std::move(changes), {});
}

// With no write under way, the list takes in what someone else did to the
// file. A list read anew reaches the writer's copy with the next change (a
// file just edited is read at every check for a while; most of those
// versions are never changed by the server).
void refresh(Server& server) {
    if (!server.ban_writes.in_flight.empty()) return;
    if (ban_list_refresh(server.ban_list, server.bans_path) == BanRefresh::Missing) create_file(server);
}

}  // namespace

bool ban_list_load(Server& server, std::string* error) {
    const size_t removed = ban_temp_files_remove(server.bans_path);
    if (removed != 0)
        log_info("Removed %zu unfinished copies of %s that an interrupted write left behind", removed,
                 server.bans_path.c_str());
    if (!ban_list_load(server.ban_list, server.bans_path, error)) return false;
    sync_replica(server);
    return true;
}

BanVerdict ban_check(Server& server, const std::array<uint8_t, 4>& ip) {
    ban_writes_collect(server);
    refresh(server);
    std::vector<size_t> expired;
    BanVerdict verdict = ban_list_match(server.ban_list, server.now_ns(), ip, expired);
    // A file that cannot be used is never overwritten: the entries go once it is mended.
    if (!expired.empty() && !server.ban_list.unusable) {
        std::vector<BanChange> changes;
        changes.push_back(BanChange::erase(std::move(expired)));
        commit(server, BanBatchKind::Expiry, std::move(changes), {});
    }
    return verdict;
}

bool ban_list_ready(Server& server, std::string* error) {
    ban_writes_collect(server);
    refresh(server);
    if (!server.ban_list.unusable) return true;
    if (error) *error = server.ban_list.unusable_error;
    return false;
}

BanCaller ban_caller(const Player& player) {
    return BanCaller{player.id, player.peer, player.peer ? player.peer->connectID : 0};
}

BanTicket ban_ticket(const CommandCall& call, std::string text) {
    BanTicket ticket;
    ticket.from_console = call.from_console || !call.player;
    if (!ticket.from_console) ticket.caller = ban_caller(*call.player);
    if (ticket.from_console && (ticket.later = later_replies_here())) ticket.later->expect();
    ticket.text = std::move(text);
    return ticket;
}

void ban_list_commit(Server& server, std::vector<BanChange> changes, BanTicket ticket) {
    ticket.changed = true;
    std::vector<BanTicket> tickets;
    tickets.push_back(std::move(ticket));
    commit(server, BanBatchKind::Command, std::move(changes), std::move(tickets));
}

void ban_list_answer(Server& server, BanTicket ticket) {
    ticket.changed = false;
    BanSync& sync = server.ban_writes;
    if (sync.in_flight.empty()) {
        answer(server, ticket, ticket.text);
        return;
    }
    sync.in_flight.back().tickets.push_back(std::move(ticket));
}

void ban_writes_collect(Server& server) {
    BanSync& sync = server.ban_writes;
    sync.writer->take_results(sync.results);
    for (BanWriteResult& result : sync.results) {
        // A result for a batch already taken back (it failed after another) is dropped.
        if (sync.in_flight.empty() || result.seq != sync.in_flight.front().seq) continue;
        if (!result.ok) {
            take_back_all(server, result.error);
            continue;
        }
        BanInFlight flight = std::move(sync.in_flight.front());
        sync.in_flight.pop_front();
        ban_list_mark_written(server.ban_list, result.stamp);
        written(server, flight);
    }
    sync.results.clear();
}

void ban_writes_finish(Server& server) {
    server.ban_writes.writer->drain();
    ban_writes_collect(server);
    server.ban_writes.writer = std::make_unique<InlineBanWriter>();
    server.ban_writes.replica_generation = 0;
}
