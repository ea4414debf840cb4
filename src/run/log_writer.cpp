/*
 * Runs the log queue's writer on a thread, stopping the queue before joining.
 */
#include "run/log_writer.h"

#include "log/log_queue.h"

LogWriter::LogWriter() {
    log_queue().set_active(true);
    thread_ = std::thread([] { log_queue().run_writer(); });
}

LogWriter::~LogWriter() {
    log_queue().stop(LOG_FINAL_GRACE);
    thread_.join();
}
