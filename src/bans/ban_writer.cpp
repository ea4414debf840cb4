/*
 * Applies posted batches to a private copy of the ban document and saves it, answering each Write
 * batch with one result. BanReplica::run takes the batches in order and passes neighbouring writes
 * for one path to write_run, which saves or undoes them together. The discarding state outlives
 * the call, so after a failure later writes fail too, until a Resync clears it.
 */
#include "bans/ban_writer.h"

#include <utility>

void BanReplica::run(std::vector<BanBatch>& batches, std::vector<BanWriteResult>& results) {
    using Type = BanBatch::Type;
    for (size_t begin = 0; begin < batches.size();) {
        BanBatch& batch = batches[begin];
        if (batch.type == Type::Resync) {
            discarding_ = false;
            discard_error_.clear();
            ++begin;
            continue;
        }
        if (batch.type == Type::Sync) {
            // A base, never taken back: the loop sends it with nothing under way.
            for (BanChange& change : batch.changes) {
                ban_texts_widen(change.value);
                BanDocumentUndo ignored;
                if (ban_change_fits(document_, change)) ban_document_apply(document_, std::move(change), ignored);
            }
            ++begin;
            continue;
        }
        // Write, Write, Sync, Write for one path makes two runs, of two batches and of one: a Sync
        // or Resync ends a run.
        size_t end = begin + 1;
        while (end < batches.size() && batches[end].type == Type::Write && batches[end].path == batch.path) ++end;
        write_run(batches, begin, end, results);
        begin = end;
    }
}

void BanReplica::write_run(std::vector<BanBatch>& batches, size_t begin, size_t end,
                           std::vector<BanWriteResult>& results) {
    bool ok = !discarding_;
    std::string error = discard_error_;
    FileStamp stamp;
    if (ok) {
        std::vector<BanDocumentUndo> undo;
        for (size_t b = begin; b < end && ok; ++b) {
            for (BanChange& change : batches[b].changes) {
                // The loop makes the same changes to the same list; one that
                // does not fit would mean the copies went out of step.
                if (!ban_change_fits(document_, change)) {
                    ok = false;
                    error = "the writer's copy of the list is out of step";
                    break;
                }
                ban_texts_widen(change.value);
                // Added only after the fit check, so undo holds exactly the changes that were
                // applied.
                undo.emplace_back();
                ban_document_apply(document_, std::move(change), undo.back());
            }
        }
        if (ok) ok = ban_file_write(batches[begin].path, ban_widened_text(document_), &error, &stamp, write_function_);
        if (!ok) {
            // Newest first, as each record reverses its change on the document that change left
            // behind.
            for (auto it = undo.rbegin(); it != undo.rend(); ++it) ban_document_undo(document_, *it);
            discarding_ = true;
            discard_error_ = error;
        }
    }
    // The run shares one outcome: if batch 7 of 5, 6 and 7 does not fit, all three fail with its
    // error.
    for (size_t b = begin; b < end; ++b) results.push_back(BanWriteResult{batches[b].seq, ok, ok ? "" : error, stamp});
}

void InlineBanWriter::post(BanBatch batch) {
    std::vector<BanBatch> one;
    one.push_back(std::move(batch));
    // The result is stored before post returns, which is why drain has nothing to wait for.
    replica_.run(one, results_);
}

void InlineBanWriter::take_results(std::vector<BanWriteResult>& out) {
    for (BanWriteResult& r : results_) out.push_back(std::move(r));
    results_.clear();
}
