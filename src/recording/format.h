// The match recording file: what a spectator received during one match,
// stamped with the time, so that a viewer can play it back or seek in it.
//
// Layout (all integers little-endian):
//   header, uncompressed so that `head -c` shows what a file holds:
//     8 bytes   RECORDING_MAGIC
//     u16       major version: a reader refuses a newer major
//     u16       minor version: a newer minor only adds record kinds
//     u32       length of the JSON part, at most MAX_HEADER_JSON
//     JSON      {"server", "map", "mode", "teams": [{"name", "color"} x 2],
//                "start" (ISO 8601 UTC), "start_unix_ms", "players_max",
//                "players": [{"id", "name", "team"}] at the start}
//   then zstd frames, one after another. Their decompressed bytes, read as
//   one stream, are records:
//     u8        RecordKind
//     u32       time in milliseconds since the recording began
//     u32       payload length, at most MAX_RECORD_PAYLOAD
//     payload
//   A frame is closed every few seconds, so a file cut short (a crash, a
//   full disk) loses at most its last frame; a reader stops at the last
//   whole record. Readers skip record kinds they do not know.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

constexpr std::array<uint8_t, 8> RECORDING_MAGIC = {'T', 'S', 'K', 'R', 'E', 'C', '\r', '\n'};
constexpr uint16_t RECORDING_MAJOR = 1;
constexpr uint16_t RECORDING_MINOR = 0;
constexpr uint32_t MAX_HEADER_JSON = 1u << 20;
constexpr uint32_t MAX_RECORD_PAYLOAD = 64u << 20;

enum class RecordKind : uint8_t {
    // The world when the recording began: u16 size_x, u16 size_y, u16 size_z,
    // then the map as an uncompressed VXL stream. First record of a file.
    Map = 1,
    // One packet as a spectator in the game received it: its bytes as sent,
    // the packet id first.
    Packet = 2,
    // What a spectator joining at this moment receives after the map, so a
    // viewer can start here: packets, each as u32 length then its bytes.
    // Block changes are not in it; the map at this time is the Map record
    // with every block Packet before this record applied.
    Keyframe = 3,
    // The recording ended in order (the match ended or the server stopped).
    // A file cut short has none. Payload: a small JSON object, {"reason"}.
    End = 4,
};

struct RecordingHeader {
    uint16_t major = RECORDING_MAJOR, minor = RECORDING_MINOR;
    std::string json;
};

struct Record {
    uint8_t kind = 0;  // a RecordKind, or one this reader does not know
    uint32_t time_ms = 0;
    std::vector<uint8_t> payload;
};

// The header's bytes, ready to be written first.
std::vector<uint8_t> encode_recording_header(const RecordingHeader& header);
// One record's bytes, before compression.
void append_record(std::vector<uint8_t>& out, RecordKind kind, uint32_t time_ms, std::span<const uint8_t> payload);

// Compresses records into zstd frames: feed() takes record bytes, and
// end_frame() closes the frame, returning the compressed bytes to write.
class RecordCompressor {
  public:
    explicit RecordCompressor(int level = 3);
    ~RecordCompressor();
    RecordCompressor(const RecordCompressor&) = delete;
    RecordCompressor& operator=(const RecordCompressor&) = delete;
    // Appends the compressed form of data to out (the frame stays open).
    // False when compression failed.
    bool feed(std::span<const uint8_t> data, std::vector<uint8_t>& out);
    // Closes the current frame, appending what remains of it to out.
    bool end_frame(std::vector<uint8_t>& out);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// Why a file could not be read from its start.
enum class RecordingOpenError : uint8_t {
    None,
    Unopenable,     // the file could not be opened
    NotARecording,  // the magic does not match, or the header is cut short
    NewerMajor,     // written by a newer major version
    BadHeader,      // the JSON part is too long or not JSON
};

// Reads a recording record by record, from the file, never holding more than
// a record and the decompressor's window in memory.
class RecordingReader {
  public:
    RecordingReader();
    ~RecordingReader();
    RecordingReader(const RecordingReader&) = delete;
    RecordingReader& operator=(const RecordingReader&) = delete;

    RecordingOpenError open(const std::string& path);
    const RecordingHeader& header() const;
    // The next record, of any kind (known or not); nothing at the end of the
    // file or of its last whole record.
    std::optional<Record> next();
    // After next() gave nothing: whether the file ended inside a record or a
    // frame (cut short), rather than cleanly after one.
    bool cut_short() const;
    // After next() gave nothing: whether the data was damaged (a frame that
    // does not decompress, or a record longer than MAX_RECORD_PAYLOAD).
    bool damaged() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};
