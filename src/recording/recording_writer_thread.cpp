/*
 * Counts each batch's bytes from its posting until the worker thread has run it.
 */
#include "recording/recording_writer_thread.h"

#include <utility>

RecordingWriterThread::RecordingWriterThread(RecordingWriteFunction write_function)
    : file_(write_function),
      thread_(RECORDING_THREAD_NAME, [this](std::vector<RecordingBatch>& batches, std::vector<RecordingReport>& done) {
          for (RecordingBatch& batch : batches) {
              file_.run(batch, done);
              queued_bytes_.fetch_sub(batch.bytes(), std::memory_order_relaxed);
          }
      }) {}

void RecordingWriterThread::post(RecordingBatch batch) {
    // Added before the hand-over: the thread could otherwise subtract first and wrap the unsigned
    // count.
    queued_bytes_.fetch_add(batch.bytes(), std::memory_order_relaxed);
    thread_.post(std::move(batch));
}
