// Writing the ban list off the loop. The loop changes the list in memory at
// once and posts the same changes, in order, as numbered batches; the writer
// makes them to its own copy of the document and writes the file (several
// batches waiting together are written once). The loop answers each command
// when the result of its batch comes back: after the write, or after it failed.
//
// A failed write is taken back everywhere: the writer restores its copy and
// fails every batch after it (they were made on top of it) until the loop,
// having taken back all its writes under way, sends a resync. The list in
// memory is then again the file's, and "nothing was changed" holds.
#pragma once

#include <enet/enet.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bans/ban_edits.h"
#include "bans/ban_store.h"

struct BanBatch {
    enum class Type : uint8_t {
        Write,   // changes made by the loop, written to the file; answered by a result
        Sync,    // the loop's whole list, for the copy to follow: not written, not answered
        Resync,  // the loop has taken back every write that failed: changes may be made again
    };
    Type type = Type::Write;
    uint64_t seq = 0;
    std::string path;
    std::vector<BanChange> changes;
};

struct BanWriteResult {
    uint64_t seq = 0;
    bool ok = false;
    std::string error;  // the system text, when not ok
    FileStamp stamp;    // of the version written, when ok
};

// The writer's copy of the document and the writes themselves. Touched by
// one thread at a time.
class BanReplica {
  public:
    explicit BanReplica(BanWriteFunction write_function = nullptr) : write_function_(write_function) {}
    // Makes the batches' changes and writes the document once for each run
    // of batches for the same file; one result for each batch, in order.
    void run(std::vector<BanBatch>& batches, std::vector<BanWriteResult>& results);

  private:
    void write_run(std::vector<BanBatch>& batches, size_t begin, size_t end, std::vector<BanWriteResult>& results);

    // Kept with its texts widened (ban_texts_widen), so a write only lays it out.
    nlohmann::ordered_json document_ = nlohmann::ordered_json::object({{"Bans", nlohmann::ordered_json::array()}});
    bool discarding_ = false;  // a write failed; the batches until the next resync fail with it
    std::string discard_error_;
    BanWriteFunction write_function_;
};

class BanWriter {
  public:
    virtual ~BanWriter() = default;
    // Hands over a batch; it is written in the order posted.
    virtual void post(BanBatch batch) = 0;
    // Moves the results reported since the last call to the end of out.
    virtual void take_results(std::vector<BanWriteResult>& out) = 0;
    // Returns once every batch posted has been written or has failed.
    virtual void drain() = 0;
};

// Writes each batch at once in the caller's thread: tests and tools.
class InlineBanWriter final : public BanWriter {
  public:
    explicit InlineBanWriter(BanWriteFunction write_function = nullptr) : replica_(write_function) {}
    void post(BanBatch batch) override;
    void take_results(std::vector<BanWriteResult>& out) override;
    void drain() override {}

  private:
    BanReplica replica_;
    std::vector<BanWriteResult> results_;
};

// A connection as the loop knows it: the slot, and the peer and its connect
// id, which a later connection in the same slot does not share.
struct BanCaller {
    uint8_t id = 0;
    ENetPeer* peer = nullptr;
    uint32_t connect_id = 0;
};

// Who hears of one command once its write is done.
class LaterReplies;  // log/messages.h

struct BanTicket {
    bool from_console = true;
    // A console caller that waits for the reply elsewhere (the control
    // socket's client); null when it goes to the log.
    std::shared_ptr<LaterReplies> later;
    BanCaller caller;  // when not from the console
    // True when the command changed the list: its text is sent once written,
    // and the failure reply in its place when the write failed.
    bool changed = true;
    std::string text;
    std::vector<BanCaller> remove;  // players a ban removes once it is saved
};

enum class BanBatchKind : uint8_t {
    Command,   // the commands' tickets are answered
    Expiry,    // entries that ran out, found by the connection check
    Creation,  // the file was missing: the list became empty, as a file of its own
};

// A batch posted and not yet answered, with what takes it back.
struct BanInFlight {
    uint64_t seq = 0;
    BanBatchKind kind = BanBatchKind::Command;
    std::vector<BanListUndo> undo;  // in the order the changes were made
    std::vector<BanTicket> tickets;
    uint64_t replica_generation = 0;  // what the writer's copy followed before
};

// The loop's side of the writer, on the Server; used under the server lock.
struct BanSync {
    std::unique_ptr<BanWriter> writer = std::make_unique<InlineBanWriter>();
    std::deque<BanInFlight> in_flight;
    uint64_t next_seq = 1;
    // The generation of the list whose copy the writer holds; 0 for none yet.
    uint64_t replica_generation = 0;
    std::vector<BanWriteResult> results;  // scratch, kept to reuse its storage
};
