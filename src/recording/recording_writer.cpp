#include "recording/recording_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "recording/recording_files.h"

namespace {

// Names tried for one start second and map before the open gives up.
constexpr unsigned NAMES_PER_SECOND = 20;

bool write_all(int fd, const uint8_t* data, size_t size, std::string& error) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = std::strerror(errno);
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

void put_u16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

}  // namespace

size_t RecordingBatch::bytes() const {
    size_t total = header.size();
    for (const PendingRecord& r : records) total += r.bytes();
    return total;
}

RecordingFileWriter::RecordingFileWriter(RecordingWriteFunction write_function)
    : write_function_(write_function ? write_function : write_all) {}

RecordingFileWriter::~RecordingFileWriter() { close_file(); }

void RecordingFileWriter::close_file() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    recording_ = 0;
    compressor_.reset();
    out_.clear();
}

void RecordingFileWriter::fail(const std::string& why, std::vector<RecordingReport>& reports) {
    reports.push_back({recording_, RecordingReport::Type::Failed, why});
    close_file();
}

void RecordingFileWriter::run(const RecordingBatch& batch, std::vector<RecordingReport>& reports) {
    if (batch.type == RecordingBatch::Type::Open) {
        close_file();  // one left open by a recording that never closed
        open(batch, reports);
    }
    // A recording that failed, or one this writer never opened, is dropped.
    if (recording_ == 0 || batch.recording != recording_) return;
    for (const PendingRecord& record : batch.records)
        if (!compress(record)) return fail(error_, reports);
    const bool closing = batch.type == RecordingBatch::Type::Close;
    if ((batch.end_frame || closing) && !compressor_->end_frame(out_)) return fail("compression failed", reports);
    if (!flush()) return fail(error_, reports);
    if (batch.end_frame || closing) keep_within_cap(reports);
    if (recording_ != 0 && closing) close_file();
}

void RecordingFileWriter::open(const RecordingBatch& batch, std::vector<RecordingReport>& reports) {
    recording_ = batch.recording;
    folder_ = batch.folder;
    cap_bytes_ = batch.cap_bytes;
    written_ = others_ = 0;
    scanned_ = false;
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    if (ec) return fail("cannot make the folder " + folder_ + ": " + ec.message(), reports);
    for (unsigned n = 1; n <= NAMES_PER_SECOND && fd_ < 0; ++n) {
        name_ = recording_file_name(batch.start_unix_s, batch.map_name, n);
        fd_ = ::open((folder_ + "/" + name_).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) return fail("cannot create " + folder_ + "/" + name_ + ": " + std::strerror(errno), reports);
    reports.push_back({recording_, RecordingReport::Type::Opened, folder_ + "/" + name_});
    compressor_ = std::make_unique<RecordCompressor>();
    out_ = batch.header;
    // The space the others take, once the oldest are gone to make room.
    keep_within_cap(reports);
}

bool RecordingFileWriter::compress(const PendingRecord& record) {
    error_ = "compression failed";
    if (!record.map) {
        std::vector<uint8_t> raw;
        const size_t size = record.payload ? record.payload->size() : 0;
        raw.reserve(9 + size);
        append_record(raw, record.kind, record.time_ms,
                      record.payload ? std::span<const uint8_t>(*record.payload) : std::span<const uint8_t>());
        return compressor_->feed(raw, out_);
    }
    // The map's rows go to the compressor one by one, never joined in memory.
    std::vector<uint8_t> head;
    const size_t size = 6 + record.map->total;
    if (size > MAX_RECORD_PAYLOAD) {
        error_ = "the map is too large for a record";
        return false;
    }
    append_record(head, record.kind, record.time_ms, {});
    const uint32_t length = uint32_t(size);
    std::memcpy(head.data() + 5, &length, 4);  // little-endian, as append_record writes it
    put_u16(head, record.size_x);
    put_u16(head, record.size_y);
    put_u16(head, record.size_z);
    if (!compressor_->feed(head, out_)) return false;
    for (const RowPtr& row : record.map->rows) {
        if (!compressor_->feed(row->bytes, out_)) return false;
        // Written as it comes, so the compressed map is never whole in memory either.
        if (out_.size() >= (1u << 20) && !flush()) return false;
    }
    return true;
}

bool RecordingFileWriter::flush() {
    if (out_.empty()) return true;
    error_.clear();
    const bool ok = write_function_(fd_, out_.data(), out_.size(), error_);
    if (ok) written_ += out_.size();
    out_.clear();
    return ok;
}

void RecordingFileWriter::keep_within_cap(std::vector<RecordingReport>& reports) {
    // The folder is looked at again only when the files may have passed the cap.
    if (scanned_ && written_ + others_ <= cap_bytes_) return;
    // Everything is flushed, so the listing finds this file at written_ bytes.
    PruneResult pruned = prune_recordings(folder_, cap_bytes_, name_);
    for (const std::string& name : pruned.removed)
        reports.push_back({recording_, RecordingReport::Type::Removed, folder_ + "/" + name});
    others_ = pruned.total - std::min(pruned.total, written_);
    scanned_ = true;
    if (written_ > cap_bytes_) fail("the recording outgrew recording_max_megabytes", reports);
}

void InlineRecordingWriter::take_reports(std::vector<RecordingReport>& out) {
    for (RecordingReport& r : reports_) out.push_back(std::move(r));
    reports_.clear();
}
