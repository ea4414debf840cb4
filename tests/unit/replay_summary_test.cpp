// The replay tool's reading of a recording: the summary of a known match, a
// file cut or damaged anywhere summarised up to where it holds, hostile
// parts refused within their bounds, and the command line.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "match_state.h"
#include "protocol/packets.h"
#include "recording_source.h"
#include "replay_options.h"
#include "sample_recording.h"
#include "scan.h"
#include "scratch_dir.h"
#include "summary.h"

namespace {

// Replaces any file of that name. The stream closes on return, so the bytes are all handed over
// before a scan opens the path.
void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// What one scan gave. `ok` is the result of the scan; `text` is filled only when `ok` is true, and
// `error` holds the scan's reason when it is false.
struct Summarised {
    bool ok = false;
    RecordingScan scan;
    std::string text, error;
};

// Puts the bytes through a real file, since the scan takes a path. The summary gets a fixed title
// instead of that path, so the texts of two runs can be compared.
Summarised summarise(const std::vector<uint8_t>& file) {
    ScratchDir dir;
    const std::string path = dir.file("match.tskrec");
    write_file(path, file);
    Summarised s;
    s.ok = scan_recording(path, s.scan, s.error);
    if (s.ok) s.text = summary_text("match.tskrec", s.scan);
    return s;
}

// The lines of the text that begin with "[" (the events), in order.
std::vector<std::string> event_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        // The last line may lack a newline: `end` is then npos, and substr clamps the huge count
        // to the end of the text. For "a\n[b" the first pass skips "a" and sets `at` to 2; the
        // second keeps "[b" and breaks, before npos + 1 could wrap to 0 and start again.
        const size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        if (!line.empty() && line[0] == '[') lines.push_back(line);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return lines;
}

TEST(ReplaySummary, TellsTheKnownMatchLineByLine) {
    const SampleMatch match = make_sample_match();
    const Summarised s = summarise(match.file);
    ASSERT_TRUE(s.ok) << s.error;
    // Each text is searched for anywhere in the summary, so neither order nor further lines matter
    // here. The newline at its end makes the match run to the end of the line.
    for (const char* expected :
         {"Server:   Test server\n", "Map:      flatland, 64 x 64 x 64\n", "Mode:     ctf\n",
          "Started:  2027-01-02T09:00:00Z\n", "Duration: 00:27 (27.000 s)\n", "Teams:    Blue, Green\n",
          "Players at the start: Alice (#0)\n", "Final score: Blue 1 : 0 Green\n",
          "1 kills, 1 captures, 2 chat lines, 1 joins, 1 leaves, 8 block changes\n",
          "Skipped 1 records of unknown kinds\n", "Skipped 1 packets of unknown ids\n",
          "The recording ended in order (match over).\n"})
        EXPECT_NE(s.text.find(expected), std::string::npos) << "missing: " << expected << "\nin:\n" << s.text;

    // Compared as a whole list, so an extra, missing or reordered event fails. The 8 block changes
    // are counted in the summary but have no event line.
    const std::vector<std::string> expected_events = {
        "[00:00] score    Blue 0 : 0 Green",
        "[00:02] join     Bob (#1) joined Green",
        "[00:05] chat     Alice (#0): hello there",
        "[00:10] kill     Alice (#0) killed Bob (#1) with the rifle (head shot)",
        "[00:10] server   Bob was shot",
        "[00:15] capture  Alice (#0) captured the intel for Blue: Blue 1 : 0 Green",
        "[00:26] leave    Bob (#1) left",
    };
    EXPECT_EQ(event_lines(s.text), expected_events) << s.text;

    // The death is placed where the last world update showed the victim.
    const auto kill = std::find_if(s.scan.events.begin(), s.scan.events.end(),
                                   [](const MatchEvent& e) { return e.kind == MatchEvent::Kind::Kill; });
    // Must stop the test here: `kill` is dereferenced next, and the end iterator may not be.
    ASSERT_NE(kill, s.scan.events.end());
    ASSERT_TRUE(kill->where.has_value());
    EXPECT_EQ(*kill->where, (Vector3f{40, 40, 57.6f}));
}

TEST(ReplaySummary, AFileCutAnywhereIsSummarisedUpToItsCut) {
    const SampleMatch match = make_sample_match();
    // The yardstick for the cuts: the events told of a shorter file must be the first ones of this
    // list.
    const Summarised whole = summarise(match.file);
    ASSERT_TRUE(whole.ok);
    const std::vector<std::string> all = event_lines(whole.text);

    // Every frame end (a clean stop without the end record), a byte either
    // side of it, and points inside frames.
    std::vector<size_t> cuts;
    // The bound drops positions at or past the end of the file, so each cut loses at least one
    // byte.
    for (size_t end : match.frame_ends)
        for (size_t c : {end - 1, end, end + 1})
            if (c < match.file.size()) cuts.push_back(c);
    // The steps of 97 start at 0, so an empty file is among the cuts too. A position listed twice
    // only repeats a check.
    for (size_t c = 0; c < match.file.size(); c += 97) cuts.push_back(c);

    for (size_t cut : cuts) {
        SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(match.file.size()));
        const Summarised s = summarise(std::vector<uint8_t>(match.file.begin(), match.file.begin() + cut));
        // A refusal is accepted only below `header_size`; a file cut exactly there, with a header
        // and no records, must still open.
        if (!s.ok) {
            // Only a cut inside the header keeps the file from opening.
            EXPECT_LT(cut, match.header_size) << s.error;
            continue;
        }
        // The reader gives what a cut frame holds up to the cut: the end
        // record may be whole still.
        if (s.scan.ended) {
            // With the end record read, nothing before it may be missing, so the lists must be
            // equal and not just begin alike.
            EXPECT_EQ(event_lines(s.text), all);
            continue;
        }
        // Either wording will do, as the cuts fall both inside frames and on their ends.
        const bool said = s.text.find("cut short at") != std::string::npos ||
                          s.text.find("ends without an end record") != std::string::npos;
        EXPECT_TRUE(said) << s.text;
        // What is told is the start of the whole match's story.
        const std::vector<std::string> told = event_lines(s.text);
        // Has to come before std::equal, which takes no end for its second range and would read
        // past `all` if more events were told than exist.
        ASSERT_LE(told.size(), all.size());
        EXPECT_TRUE(std::equal(told.begin(), told.end(), all.begin())) << s.text;
    }
}

TEST(ReplaySummary, DamagedBytesAnywhereGiveASummaryOrAReason) {
    const SampleMatch match = make_sample_match();
    // A fixed seed makes the damage the same in each run, so a failing round can be repeated. The
    // unsigned arithmetic wraps at 32 bits by definition.
    uint32_t seed = 12345;
    for (int round = 0; round < 300; ++round) {
        std::vector<uint8_t> file = match.file;
        // Rounds 0, 1, 2 and 3 flip 1, 2, 3 and 4 bits, then the count starts again at 1.
        for (int flips = 0; flips < 1 + round % 4; ++flips) {
            seed = seed * 1103515245u + 12345u;
            // The low three bits of the seed choose the bit, those from bit 8 up choose the byte.
            // The first step gives 3554416254: bit 6 (mask 0x40) of byte 13884438 modulo the file
            // size.
            file[(seed >> 8) % file.size()] ^= uint8_t(1u << (seed % 8));
        }
        const Summarised s = summarise(file);
        // Both outcomes are allowed, as damage may hit the header or only a record. What is
        // required is that the scan returns, with a usable summary or with a reason.
        if (s.ok) {
            EXPECT_NE(s.text.find("Duration:"), std::string::npos);
        } else {
            EXPECT_FALSE(s.error.empty());
        }
    }
}

TEST(ReplaySummary, FilesThatAreNoRecordingAreRefusedWithTheReason) {
    ScratchDir dir;
    RecordingScan scan;
    std::string error;
    EXPECT_FALSE(scan_recording(dir.file("missing.tskrec"), scan, error));
    EXPECT_EQ(error, "the file cannot be opened");
    write_file(dir.file("text.tskrec"), {'h', 'e', 'l', 'l', 'o'});
    // `error` still holds the first refusal's reason here, so the comparison below also shows that
    // a new scan replaces it.
    EXPECT_FALSE(scan_recording(dir.file("text.tskrec"), scan, error));
    EXPECT_EQ(error, "the file is not a match recording");
}

TEST(ReplayRecordParts, HostileMapAndKeyframeRecordsAreBounded) {
    // Builds the six bytes at the start of a map record: three 16-bit sizes, low byte first.
    // sized(0, 64, 64) gives 0, 0, 64, 0, 64, 0.
    auto sized = [](uint16_t x, uint16_t y, uint16_t z) {
        return std::vector<uint8_t>{uint8_t(x),      uint8_t(x >> 8), uint8_t(y),
                                    uint8_t(y >> 8), uint8_t(z),      uint8_t(z >> 8)};
    };
    // Three bytes cannot hold the three sizes.
    EXPECT_FALSE(decode_map_record(std::vector<uint8_t>{1, 0, 1}));
    EXPECT_FALSE(decode_map_record(sized(0, 64, 64)));
    EXPECT_FALSE(decode_map_record(sized(65535, 65535, 65535)));  // far beyond what is allocated
    bool malformed = false;
    std::vector<uint8_t> junk = sized(8, 8, 8);
    junk.insert(junk.end(), {0xFF, 0xFF, 0xFF, 0xFF, 0x01});
    // Damage after valid sizes is not a refusal: the map comes back at its stated size, and the
    // flag tells the caller that the rest did not decode.
    const std::optional<Map> partial = decode_map_record(junk, &malformed);
    ASSERT_TRUE(partial);
    EXPECT_TRUE(malformed);
    EXPECT_EQ(partial->size_x, 8);

    std::vector<std::vector<uint8_t>> packets;
    // An empty keyframe is valid and holds no packets, unlike one that breaks off.
    EXPECT_TRUE(split_keyframe(std::vector<uint8_t>{}, packets));
    EXPECT_TRUE(packets.empty());
    // One whole packet, then a length that runs past the end.
    EXPECT_FALSE(split_keyframe(std::vector<uint8_t>{2, 0, 0, 0, 20, 1, 0xFF, 0xFF, 0xFF, 0x7F, 9}, packets));
    // The packet split off before the fault is kept although the call returns false. The second
    // length, 0x7FFFFFFF with its low byte first, claims 2147483647 bytes where one is left.
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0], (std::vector<uint8_t>{20, 1}));
    packets.clear();
    // Two bytes are too few for the four-byte length.
    EXPECT_FALSE(split_keyframe(std::vector<uint8_t>{0, 0}, packets));
}

TEST(ReplayMatchState, PacketsShorterThanTheirLayoutChangeNothing) {
    // One state takes all the shortened packets, so a change made by one of them would still show
    // in the checks at the end.
    MatchState state;
    std::vector<MatchEvent> events;
    for (std::vector<uint8_t> full :
         {packet_bytes(pkt::CreatePlayer{3, 0, 1, {1, 2, 3}, {"Eve"}}), packet_bytes(pkt::KillAction{1, 0, 1, 5}),
          packet_bytes(pkt::PlayerLeft{3}), packet_bytes(pkt::IntelCapture{3, 1}), packet_bytes(pkt::StateData{})}) {
        // Feeds each proper prefix, from the first byte alone to one byte short of the whole. The
        // full packet is never fed, as it could rightly change the state.
        for (size_t n = 1; n < full.size(); ++n) state.feed(std::span<const uint8_t>(full.data(), n), 0, &events);
    }
    EXPECT_TRUE(events.empty());
    // Slot 3 is the id that the cut CreatePlayer packets carry.
    EXPECT_FALSE(state.players()[3].present);
    EXPECT_FALSE(state.score_known());
}

TEST(ReplayOptions, CommandLines) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
        std::string error;
    };
    // The second row is used again below by its index, so new rows belong after it. "nan" has a
    // row of its own because NaN compares false with every number, so a test for "0 or less" alone
    // would let it pass.
    const std::vector<Case> cases = {
        {{"m.tsr"}, true, ""},
        {{"--serve", "32887", "--speed", "4", "--from", "90.5", "m.tsr"}, true, ""},
        {{"--heatmap", "out.png", "m.tsr"}, true, ""},
        {{}, false, "name the recording to read"},
        {{"a.tsr", "b.tsr"}, false, "one recording at a time"},
        {{"--serve", "0", "m.tsr"}, false, "--serve takes a port, 1 to 65535"},
        {{"--serve", "70000", "m.tsr"}, false, "--serve takes a port, 1 to 65535"},
        {{"--serve", "1", "--speed", "0", "m.tsr"}, false, "--speed takes a factor above 0, at most 1000"},
        {{"--serve", "1", "--speed", "nan", "m.tsr"}, false, "--speed takes a factor above 0, at most 1000"},
        {{"--serve", "1", "--from", "-3", "m.tsr"}, false, "--from takes a time in seconds"},
        {{"--speed", "2", "m.tsr"}, false, "--speed, --from and --address are options of --serve"},
        {{"--serve", "1", "--heatmap", "x.png", "m.tsr"}, false, "--serve and --heatmap do not go together"},
        {{"m.tsr", "--from"}, false, "--from needs a value"},
        {{"--loud", "m.tsr"}, false, "unknown option --loud"},
    };
    for (const Case& c : cases) {
        const ParsedReplayOptions parsed = parse_replay_options(c.args);
        EXPECT_EQ(parsed.options.has_value(), c.ok) << testing::PrintToString(c.args);
        // Checked for accepted lines too, whose error must stay empty.
        EXPECT_EQ(parsed.error, c.error) << testing::PrintToString(c.args);
    }
    const ParsedReplayOptions served = parse_replay_options(cases[1].args);
    ASSERT_TRUE(served.options);
    EXPECT_TRUE(served.options->serve);
    EXPECT_EQ(served.options->serving.port, 32887);
    EXPECT_EQ(served.options->serving.speed, 4.0);
    // Seconds on the command line become whole milliseconds: 90.5 gives 90500.
    EXPECT_EQ(served.options->serving.from_ms, 90500u);
    // The row names no --address, so this is the default, reachable from the same machine only.
    EXPECT_EQ(served.options->serving.address, "127.0.0.1");
    // Help is given without a recording, whose absence is otherwise an error.
    EXPECT_TRUE(parse_replay_options({"--help"}).help);
}

}  // namespace
