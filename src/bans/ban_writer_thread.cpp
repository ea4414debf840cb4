#include "bans/ban_writer_thread.h"

#include "core/loop_wake.h"

BanWriterThread::BanWriterThread(BanWriteFunction write_function)
    : replica_(write_function),
      thread_(
          nullptr,
          [this](std::vector<BanBatch>& batches, std::vector<BanWriteResult>& done) { replica_.run(batches, done); },
          // The loop answers them in its next pass; it may be asleep.
          [] { loop_wake(); }) {}
