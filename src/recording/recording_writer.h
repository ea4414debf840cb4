// Writing match recordings off the loop. The loop appends records to a batch
// and posts it; the writer frames, compresses and writes them to the file,
// closing a compressed frame when the batch says so, and keeps the
// recorder's files within their space cap. What went wrong, and the old
// files it removed, come back as reports for the loop to log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "recording/format.h"
#include "world/vxl_stream.h"

// One record waiting to be written; its payload is shared with what was sent.
struct PendingRecord {
    RecordKind kind = RecordKind::Packet;
    uint32_t time_ms = 0;
    std::shared_ptr<const std::vector<uint8_t>> payload;
    // A Map record: the world's size and its VXL rows, joined by the writer.
    std::shared_ptr<const StreamSnapshot> map;
    uint16_t size_x = 0, size_y = 0, size_z = 0;

    // What the record keeps in memory while it waits.
    size_t bytes() const { return (payload ? payload->size() : 0) + (map ? map->total : 0); }
};

struct RecordingBatch {
    enum class Type : uint8_t {
        Open,     // a new recording: made in the folder, its header written first
        Records,  // records of the recording
        Close,    // the last of the recording: its frame closed, the file closed
    };
    Type type = Type::Records;
    uint64_t recording = 0;  // which recording the batch belongs to
    // Open: where and under what name (made from the start and the map), the
    // header, and the cap on the space the recorder's files take.
    std::string folder, map_name;
    int64_t start_unix_s = 0;
    std::vector<uint8_t> header;
    uint64_t cap_bytes = 0;
    std::vector<PendingRecord> records;
    bool end_frame = false;  // close the compressed frame after the records

    size_t bytes() const;
};

struct RecordingReport {
    uint64_t recording = 0;
    enum class Type : uint8_t {
        Opened,   // text: the file's path
        Removed,  // text: an old file removed to keep within the cap
        Failed,   // text: why the recording stopped; nothing more of it is written
    };
    Type type = Type::Failed;
    std::string text;
};

// Writes all of data to the file; false with the reason otherwise. Tests put
// a failing one in place of the real one.
using RecordingWriteFunction = bool (*)(int fd, const uint8_t* data, size_t size, std::string& error);

// The file side, one recording at a time. Touched by one thread at a time.
class RecordingFileWriter {
  public:
    explicit RecordingFileWriter(RecordingWriteFunction write_function = nullptr);
    ~RecordingFileWriter();
    RecordingFileWriter(const RecordingFileWriter&) = delete;
    RecordingFileWriter& operator=(const RecordingFileWriter&) = delete;

    void run(const RecordingBatch& batch, std::vector<RecordingReport>& reports);

  private:
    void open(const RecordingBatch& batch, std::vector<RecordingReport>& reports);
    bool compress(const PendingRecord& record);
    bool flush();
    void fail(const std::string& why, std::vector<RecordingReport>& reports);
    void close_file();
    void keep_within_cap(std::vector<RecordingReport>& reports);

    RecordingWriteFunction write_function_;
    int fd_ = -1;
    uint64_t recording_ = 0;  // the one open, or 0
    std::string folder_, name_, error_;
    uint64_t cap_bytes_ = 0, written_ = 0, others_ = 0;  // others_: the other files' bytes, as last listed
    bool scanned_ = false;
    std::unique_ptr<RecordCompressor> compressor_;
    std::vector<uint8_t> out_;
};

class RecordingWriter {
  public:
    virtual ~RecordingWriter() = default;
    // Hands over a batch; batches are written in the order posted.
    virtual void post(RecordingBatch batch) = 0;
    // Moves the reports made since the last call to the end of out.
    virtual void take_reports(std::vector<RecordingReport>& out) = 0;
    // Returns once every batch posted has been written or dropped.
    virtual void drain() = 0;
    // Bytes that the batches posted and not yet written hold.
    virtual size_t queued_bytes() const = 0;
};

// Writes each batch at once in the caller's thread: tests and tools.
class InlineRecordingWriter final : public RecordingWriter {
  public:
    explicit InlineRecordingWriter(RecordingWriteFunction write_function = nullptr) : file_(write_function) {}
    void post(RecordingBatch batch) override { file_.run(batch, reports_); }
    void take_reports(std::vector<RecordingReport>& out) override;
    void drain() override {}
    size_t queued_bytes() const override { return 0; }

  private:
    RecordingFileWriter file_;
    std::vector<RecordingReport> reports_;
};
