// The recording file: records written through the compressor come back from
// the reader whole and in order, and a cut, damaged or foreign file is
// reported for what it is without a crash or an unbounded read.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "recording/format.h"
#include "scratch_dir.h"

namespace {

struct Written {
    uint8_t kind;
    uint32_t time_ms;
    std::vector<uint8_t> payload;
};

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// A payload that does not compress to nothing, of the given size.
std::vector<uint8_t> noise(size_t size, uint32_t seed) {
    std::vector<uint8_t> out(size);
    for (auto& b : out) {
        seed = seed * 1103515245u + 12345u;
        b = uint8_t(seed >> 16);
    }
    return out;
}

// The records used by most cases: a map-sized one (bigger than a
// decompression step), an empty one, an unknown kind, in three frames.
std::vector<std::vector<Written>> sample_frames() {
    return {
        {{uint8_t(RecordKind::Map), 0, noise(300000, 1)}, {uint8_t(RecordKind::Packet), 5, bytes_of("\x03hello")}},
        {{uint8_t(RecordKind::Packet), 50, {}},
         {200, 60, bytes_of("a kind from a later version")},
         {uint8_t(RecordKind::Keyframe), 70, noise(5000, 2)}},
        {{uint8_t(RecordKind::Packet), 90, noise(40, 3)},
         {uint8_t(RecordKind::End), 95, bytes_of("{\"reason\":\"x\"}")}},
    };
}

struct Built {
    std::vector<uint8_t> file;
    std::vector<Written> records;
    size_t header_size = 0;
    // For each frame: its end offset in the file and the records up to it.
    std::vector<std::pair<size_t, size_t>> frame_ends;
};

Built build(const std::vector<std::vector<Written>>& frames, RecordingHeader header = {}) {
    if (header.json.empty()) header.json = R"({"server":"s","map":"m"})";
    Built b;
    b.file = encode_recording_header(header);
    b.header_size = b.file.size();
    RecordCompressor compressor;
    for (const auto& frame : frames) {
        for (const auto& r : frame) {
            std::vector<uint8_t> raw;
            append_record(raw, RecordKind(r.kind), r.time_ms, r.payload);
            // Fed in two pieces: a record may span calls.
            size_t half = raw.size() / 2;
            EXPECT_TRUE(compressor.feed(std::span(raw).first(half), b.file));
            EXPECT_TRUE(compressor.feed(std::span(raw).subspan(half), b.file));
            b.records.push_back(r);
        }
        EXPECT_TRUE(compressor.end_frame(b.file));
        b.frame_ends.emplace_back(b.file.size(), b.records.size());
    }
    return b;
}

void write_file(const std::string& path, std::span<const uint8_t> bytes) {
    write_text(path, std::string(bytes.begin(), bytes.end()));
}

struct ReadBack {
    RecordingOpenError error = RecordingOpenError::None;
    std::vector<Record> records;
    bool cut_short = false, damaged = false;
};

ReadBack read_all(const std::string& path) {
    ReadBack out;
    RecordingReader reader;
    out.error = reader.open(path);
    if (out.error != RecordingOpenError::None) return out;
    // Bounded: no file here holds more than a few dozen records.
    for (int i = 0; i < 1000; ++i) {
        auto r = reader.next();
        if (!r) break;
        out.records.push_back(std::move(*r));
    }
    EXPECT_FALSE(reader.next()) << "the reader keeps reporting the end";
    out.cut_short = reader.cut_short();
    out.damaged = reader.damaged();
    return out;
}

void expect_prefix(const std::vector<Record>& got, const std::vector<Written>& want, const std::string& where) {
    ASSERT_LE(got.size(), want.size()) << where;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].kind, want[i].kind) << where << " record " << i;
        EXPECT_EQ(got[i].time_ms, want[i].time_ms) << where << " record " << i;
        EXPECT_EQ(got[i].payload, want[i].payload) << where << " record " << i;
    }
}

TEST(RecordingFormat, RecordsComeBackWholeAndInOrderWithUnknownKindsReturned) {
    ScratchDir dir;
    Built b = build(sample_frames());
    write_file(dir.file("r.rec"), b.file);

    RecordingReader reader;
    ASSERT_EQ(reader.open(dir.file("r.rec")), RecordingOpenError::None);
    EXPECT_EQ(reader.header().major, RECORDING_MAJOR);
    EXPECT_EQ(reader.header().minor, RECORDING_MINOR);
    EXPECT_EQ(reader.header().json, R"({"server":"s","map":"m"})");

    ReadBack all = read_all(dir.file("r.rec"));
    ASSERT_EQ(all.records.size(), b.records.size());
    expect_prefix(all.records, b.records, "whole file");
    EXPECT_FALSE(all.cut_short);
    EXPECT_FALSE(all.damaged);

    // A caller that knows only some kinds skips the rest and goes on.
    std::vector<uint8_t> known;
    for (const auto& r : all.records)
        if (r.kind >= uint8_t(RecordKind::Map) && r.kind <= uint8_t(RecordKind::End)) known.push_back(r.kind);
    EXPECT_EQ(known.size(), b.records.size() - 1);
    EXPECT_EQ(known.back(), uint8_t(RecordKind::End));
}

TEST(RecordingFormat, HeaderBytesAreTheMagicVersionsAndJson) {
    RecordingHeader h{1, 7, "{}"};
    std::vector<uint8_t> bytes = encode_recording_header(h);
    std::vector<uint8_t> want(RECORDING_MAGIC.begin(), RECORDING_MAGIC.end());
    want.insert(want.end(), {1, 0, 7, 0, 2, 0, 0, 0, '{', '}'});
    EXPECT_EQ(bytes, want);

    std::vector<uint8_t> record;
    append_record(record, RecordKind::Packet, 0x01020304, bytes_of("ab"));
    EXPECT_EQ(record, (std::vector<uint8_t>{2, 4, 3, 2, 1, 2, 0, 0, 0, 'a', 'b'}));
}

TEST(RecordingFormat, ClosingAFrameWithNothingFedWritesNothing) {
    RecordCompressor compressor;
    std::vector<uint8_t> out;
    EXPECT_TRUE(compressor.end_frame(out));
    EXPECT_TRUE(out.empty());
    std::vector<uint8_t> raw;
    append_record(raw, RecordKind::Packet, 1, bytes_of("x"));
    EXPECT_TRUE(compressor.feed(raw, out));
    EXPECT_TRUE(compressor.end_frame(out));
    size_t one_frame = out.size();
    EXPECT_TRUE(compressor.end_frame(out));
    EXPECT_EQ(out.size(), one_frame);
}

// Every cut, from inside the header to the last byte: the records that come
// back are the first ones, every record of a whole frame before the cut is
// among them, and only a cut on a frame's end reads as a clean end.
TEST(RecordingFormat, CutAtAnyOffsetYieldsEveryWholeRecordBeforeIt) {
    ScratchDir dir;
    // Small records so that the file is short enough to cut at every byte.
    std::vector<std::vector<Written>> frames;
    for (uint32_t f = 0; f < 4; ++f) {
        std::vector<Written> frame;
        for (uint32_t i = 0; i < 5; ++i)
            frame.push_back({uint8_t(RecordKind::Packet), f * 10 + i, noise(30 + i, f * 7 + i)});
        frames.push_back(frame);
    }
    Built b = build(frames);
    const std::string path = dir.file("cut.rec");
    for (size_t cut = 0; cut < b.file.size(); ++cut) {
        write_file(path, std::span(b.file).first(cut));
        ReadBack got = read_all(path);
        const std::string where = "cut at " + std::to_string(cut) + " of " + std::to_string(b.file.size());
        if (cut < b.header_size) {
            EXPECT_EQ(got.error, RecordingOpenError::NotARecording) << where;
            continue;
        }
        ASSERT_EQ(got.error, RecordingOpenError::None) << where;
        expect_prefix(got.records, b.records, where);
        EXPECT_FALSE(got.damaged) << where;
        size_t whole = 0;
        bool on_frame_end = cut == b.header_size;
        for (auto [end, count] : b.frame_ends) {
            if (end <= cut) whole = count;
            if (end == cut) on_frame_end = true;
        }
        EXPECT_GE(got.records.size(), whole) << where;
        EXPECT_EQ(got.cut_short, !on_frame_end) << where;
    }
}

TEST(RecordingFormat, BigRecordCutShortComesBackAsNothingAfterTheRecordsBeforeIt) {
    ScratchDir dir;
    Built b = build(sample_frames());
    const std::string path = dir.file("cut.rec");
    // Cuts inside the first frame, which holds the map-sized record.
    for (size_t cut : {b.header_size + 10, b.header_size + 1000, b.frame_ends[0].first - 1}) {
        write_file(path, std::span(b.file).first(cut));
        ReadBack got = read_all(path);
        ASSERT_EQ(got.error, RecordingOpenError::None);
        EXPECT_TRUE(got.cut_short) << cut;
        EXPECT_FALSE(got.damaged) << cut;
        expect_prefix(got.records, b.records, "cut at " + std::to_string(cut));
    }
}

// A compressed stream of raw bytes, as a damaged writer might have produced.
std::vector<uint8_t> frame_of(std::span<const uint8_t> raw) {
    std::vector<uint8_t> out;
    RecordCompressor compressor;
    EXPECT_TRUE(compressor.feed(raw, out));
    EXPECT_TRUE(compressor.end_frame(out));
    return out;
}

TEST(RecordingFormat, DamagedDataStopsTheReadAfterTheWholeRecordsBeforeIt) {
    ScratchDir dir;
    Built b = build(sample_frames());
    const size_t first_frame_records = b.frame_ends[0].second;

    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        size_t records_before;  // at least these come back, as written
    };
    std::vector<Case> cases;

    {
        Case c{"garbage after the last frame", b.file, b.records.size()};
        for (uint8_t x : bytes_of("not a frame at all")) c.file.push_back(x);
        cases.push_back(c);
    }
    {
        // The second frame's magic number overwritten.
        Case c{"a frame that is not zstd", b.file, first_frame_records};
        std::memset(c.file.data() + b.frame_ends[0].first, 0x5a, 4);
        cases.push_back(c);
    }
    {
        // A record head that claims more than any record may hold.
        Case c{"a record longer than the limit",
               std::vector<uint8_t>(b.file.begin(), b.file.begin() + ptrdiff_t(b.frame_ends[0].first)),
               first_frame_records};
        std::vector<uint8_t> raw = {uint8_t(RecordKind::Packet), 0, 0, 0, 0};
        uint32_t len = MAX_RECORD_PAYLOAD + 1;
        for (int s = 0; s < 32; s += 8) raw.push_back(uint8_t(len >> s));
        raw.resize(raw.size() + 100);
        auto f = frame_of(raw);
        c.file.insert(c.file.end(), f.begin(), f.end());
        cases.push_back(c);
    }
    {
        // The frame's checksum catches a flipped byte in its content.
        Case c{"a flipped byte in the last frame", b.file, b.frame_ends[1].second};
        c.file[b.frame_ends[2].first - 6] ^= 0x40;
        cases.push_back(c);
    }

    for (const auto& c : cases) {
        write_file(dir.file("d.rec"), c.file);
        ReadBack got = read_all(dir.file("d.rec"));
        ASSERT_EQ(got.error, RecordingOpenError::None) << c.what;
        EXPECT_TRUE(got.damaged) << c.what;
        EXPECT_GE(got.records.size(), c.records_before) << c.what;
        expect_prefix(
            std::vector<Record>(got.records.begin(),
                                got.records.begin() + ptrdiff_t(std::min(got.records.size(), c.records_before))),
            b.records, c.what);
    }
}

// Any byte of the compressed part flipped: the read ends, with no crash and
// no more records than were written.
TEST(RecordingFormat, AFlipAnywhereEndsTheReadWithinBounds) {
    ScratchDir dir;
    std::vector<std::vector<Written>> frames = {{{uint8_t(RecordKind::Packet), 1, noise(200, 9)}},
                                                {{uint8_t(RecordKind::Packet), 2, bytes_of("two")}}};
    Built b = build(frames);
    for (size_t at = b.header_size; at < b.file.size(); ++at) {
        std::vector<uint8_t> file = b.file;
        file[at] ^= 0xff;
        write_file(dir.file("f.rec"), file);
        ReadBack got = read_all(dir.file("f.rec"));
        ASSERT_EQ(got.error, RecordingOpenError::None);
        // A flipped length may split the stream, never past one record a head.
        EXPECT_LE(got.records.size(), (200 + 3 + 2 * 9) / 9) << at;
        EXPECT_FALSE(got.cut_short && got.damaged) << at;
    }
}

TEST(RecordingFormat, OpenReportsWhyAFileCannotBeRead) {
    ScratchDir dir;
    auto with_header = [](uint16_t major, uint16_t minor, const std::string& json) {
        RecordingHeader h{major, minor, json};
        return build(sample_frames(), h).file;
    };
    std::vector<uint8_t> long_json = encode_recording_header({RECORDING_MAJOR, 0, "{}"});
    long_json[12] = 0xff, long_json[13] = 0xff, long_json[14] = 0xff;  // length far past the limit
    std::vector<uint8_t> wrong_magic = with_header(RECORDING_MAJOR, 0, "{}");
    wrong_magic[0] = 'X';

    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        RecordingOpenError want;
    };
    const Case cases[] = {
        {"newer minor", with_header(RECORDING_MAJOR, RECORDING_MINOR + 3, "{}"), RecordingOpenError::None},
        {"newer major", with_header(RECORDING_MAJOR + 1, 0, "{}"), RecordingOpenError::NewerMajor},
        {"wrong magic", wrong_magic, RecordingOpenError::NotARecording},
        {"json not json", with_header(RECORDING_MAJOR, 0, "{not json"), RecordingOpenError::BadHeader},
        {"json too long", long_json, RecordingOpenError::BadHeader},
        {"empty file", {}, RecordingOpenError::NotARecording},
    };
    for (const auto& c : cases) {
        write_file(dir.file("h.rec"), c.file);
        ReadBack got = read_all(dir.file("h.rec"));
        EXPECT_EQ(got.error, c.want) << c.what;
        if (c.want == RecordingOpenError::None) {
            EXPECT_EQ(got.records.size(), build(sample_frames()).records.size()) << c.what;
        }
    }
    RecordingReader reader;
    EXPECT_EQ(reader.open(dir.file("absent.rec")), RecordingOpenError::Unopenable);
    EXPECT_FALSE(reader.next());
}

}  // namespace
