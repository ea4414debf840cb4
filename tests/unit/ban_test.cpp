// The ban list check: address syntax, what an entry bans, expiry and the file
// handling (creation, atomic rewrite, a corrupt file left alone).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "bans/ban_gate.h"
#include "bans/ban_store.h"
#include "fixture.h"
#include "log_lines.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Octets go in the order they are written: ip(10, 1, 2, 3) is 10.1.2.3.
std::array<uint8_t, 4> ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {a, b, c, d}; }

// Minutes since the epoch of the fixture's clock.
double clock_minutes(TestServer& ts) { return double(ts.clock->now_ns()) / 60'000'000'000.0; }

// ---- address syntax -----------------------------------------------------------

struct AddressCase {
    const char* text;
    bool parses;
    // Compared only when parses is true; refused texts leave it empty.
    std::array<uint8_t, 4> octets;
    // 0 stands both for a text without a prefix length and for one ending in "/0", so the two
    // cannot be told apart after parsing.
    uint8_t prefix;
};

// Covers the lenient reader, which wraps numbers instead of refusing them: 300 is 256 + 44 and
// reads as 44, and -1 keeps its low eight bits, 255. A prefix length is passed on without a range
// check, as the row with /40 shows. Compare read_address_text below, which refuses such input.
TEST(BanAddress, ReadsBothFormsWithTheScannerRules) {
    const AddressCase cases[] = {
        {"10.1.2.3", true, {10, 1, 2, 3}, 0},
        {"10.1.2.3/24", true, {10, 1, 2, 3}, 24},
        {"10.1.2.3/0", true, {10, 1, 2, 3}, 0},
        {" 10. 1.+2.3", true, {10, 1, 2, 3}, 0},  // blanks and a sign before a number
        {"10.1.2.3 trailing", true, {10, 1, 2, 3}, 0},
        {"10.1.2.3/x", true, {10, 1, 2, 3}, 0},   // falls back to the form without prefix
        {"10.1.2.300", true, {10, 1, 2, 44}, 0},  // the low eight bits
        {"-1.0.0.0", true, {255, 0, 0, 0}, 0},
        {"99999999999999999999999.0.0.1/40", true, {255, 0, 0, 1}, 40},
        {"10.1.2", false, {}, 0},
        {"10 .1.2.3", false, {}, 0},  // a "." must follow the number at once
        {"10..2.3", false, {}, 0},
        {"abc", false, {}, 0},
        {"", false, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_ban_address(c.text);
        ASSERT_EQ(parsed.has_value(), c.parses);
        // Refused texts have no value to look into; dereferencing the empty optional would be
        // undefined behaviour.
        if (!c.parses) continue;
        EXPECT_EQ(parsed->octets, c.octets);
        EXPECT_EQ(parsed->prefix, c.prefix);
    }
}

TEST(BanAddress, CommandTextIsReadStrictlyAndWrittenCanonically) {
    struct Case {
        const char* text;
        const char* canonical;  // null: refused
        // An index into text, one past the last character used. Rows that are refused carry 0
        // because the position must not move.
        size_t end;             // where reading stopped
    };
    const Case cases[] = {
        {"1.2.3.4", "1.2.3.4", 7},
        {"01.002.3.4 spam", "1.2.3.4", 10},
        {" 1. 2.+3.4", "1.2.3.4", 10},
        {"10.0.0.77/24", "10.0.0.77/24", 12},
        {"1.2.3.4/0", "1.2.3.4", 9},  // a zero prefix length is dropped
        {"1.2.3.4/032x", "1.2.3.4/32", 11},
        {"1.2.3.4-10.0.0.9", "1.2.3.4", 7},
        {"1.2.3.4.5", "1.2.3.4", 7},
        {"-0.0.0.0", "0.0.0.0", 8},
        {"1.2.3.256", nullptr, 0},
        {"1.2.3.-1", nullptr, 0},  // negative numbers are out of range, not wrapped
        {"99999999999999999999.0.0.1", nullptr, 0},
        {"1.2.3", nullptr, 0},
        {"1 .2.3.4", nullptr, 0},
        {"1..2.3.4", nullptr, 0},
        {"1.2.3.4/33", nullptr, 0},
        {"1.2.3.4/", nullptr, 0},  // a "/" must carry a prefix length
        {"1.2.3.4/-1", nullptr, 0},
        {"#3", nullptr, 0},
        {"", nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Both input and output: reading starts here, and on success it is moved past the address.
        size_t pos = 0;
        auto address = read_address_text(c.text, pos);
        ASSERT_EQ(address.has_value(), c.canonical != nullptr);
        if (!address) {
            // A refusal leaves the position untouched, even when several octets were read before
            // the bad one, so a caller can try the same text as something else.
            EXPECT_EQ(pos, 0u);
            continue;
        }
        EXPECT_EQ(ban_address_text(*address), c.canonical);
        EXPECT_EQ(pos, c.end);
    }
    // Reading goes on from where it is told to, as for the second address of a range.
    size_t pos = 8;
    // Index 8 is the blank after the first address, which is skipped like any leading blank.
    auto second = read_address_text("10.0.0.1 10.0.0.255", pos);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(ban_address_text(*second), "10.0.0.255");
    // The second address starts at 9 and is ten characters long, so reading ends at 19, the end of
    // the text. Positions count from the start of the whole text, not from where reading began.
    EXPECT_EQ(pos, 19u);
}

// ---- the check ----------------------------------------------------------------

class BanCheck : public ::testing::Test {
  protected:
    // Only the path is set; the file does not exist until a test writes it or a check creates it.
    void SetUp() override { ts.server.bans_path = dir.file("Bans.json"); }
    // Puts the entries on disk under "Bans", so a test goes through the same reading and parsing
    // as a real list.
    void write_bans(const ordered_json& bans) {
        ordered_json doc;
        doc["Bans"] = bans;
        write_text(ts.server.bans_path, doc.dump(4));
    }
    // Reads the file and not the list in memory, so it shows what a check really saved. Text that
    // is not valid JSON makes the parse throw and fails the test.
    ordered_json read_bans() { return ordered_json::parse(read_text(ts.server.bans_path))["Bans"]; }
    // Any outcome other than Banned counts as false. The call is not a pure query: it can create
    // the file or remove run-out entries from it.
    bool banned(std::array<uint8_t, 4> addr) { return ban_check(ts.server, addr).outcome == BanOutcome::Banned; }

    // Declared before ts and therefore destroyed after it, so the folder object outlives the
    // server that holds a path into it.
    ScratchDir dir;
    TestServer ts;
};

TEST_F(BanCheck, EntriesMatchByNetworkRangeOrExactAddress) {
    struct Case {
        const char* name;
        // The JSON library turns a braced list into an object when every element is a pair
        // starting with a string, and into an array otherwise. The outer braces of each row thus
        // make the array of entries and the inner ones the objects.
        ordered_json bans;
        std::array<uint8_t, 4> address;
        bool banned;
    };
    const Case cases[] = {
        {"exact", {{{"Name", "a"}, {"IP", "10.1.2.3"}, {"Time", 0}}}, ip(10, 1, 2, 3), true},
        {"exact, other address", {{{"Name", "a"}, {"IP", "10.1.2.3"}, {"Time", 0}}}, ip(10, 1, 2, 4), false},
        {"/24 inside", {{{"Name", "a"}, {"IP", "10.1.2.3/24"}, {"Time", 0}}}, ip(10, 1, 2, 77), true},
        {"/24 outside", {{{"Name", "a"}, {"IP", "10.1.2.3/24"}, {"Time", 0}}}, ip(10, 1, 3, 1), false},
        {"/1", {{{"Name", "a"}, {"IP", "200.0.0.0/1"}, {"Time", 0}}}, ip(128, 0, 0, 0), true},
        {"/31 pair", {{{"Name", "a"}, {"IP", "10.0.0.4/31"}, {"Time", 0}}}, ip(10, 0, 0, 5), true},
        {"/32 is exact only", {{{"Name", "a"}, {"IP", "10.1.2.3/32"}, {"Time", 0}}}, ip(10, 1, 2, 4), false},
        {"/32 exact", {{{"Name", "a"}, {"IP", "10.1.2.3/32"}, {"Time", 0}}}, ip(10, 1, 2, 3), true},
        {"prefix of an earlier entry does not carry over",
         {{{"Name", "a"}, {"IP", "192.168.0.0/16"}, {"Time", 0}}, {{"Name", "b"}, {"IP", "10.1.2.3"}, {"Time", 0}}},
         ip(10, 1, 2, 9),
         false},
        {"range inside",
         {{{"Name", "a"},
           {"IP", "0.0.0.0"},
           {"start_of_range", "10.0.0.1"},
           {"end_of_range", "10.0.0.9"},
           {"Time", 0}}},
         ip(10, 0, 0, 5),
         true},
        {"range end inclusive",
         {{{"Name", "a"}, {"start_of_range", "10.0.0.1"}, {"end_of_range", "10.0.0.9"}, {"Time", 0}}},
         ip(10, 0, 0, 9),
         true},
        {"range outside",
         {{{"Name", "a"}, {"start_of_range", "10.0.0.1"}, {"end_of_range", "10.0.0.9"}, {"Time", 0}}},
         ip(10, 0, 0, 10),
         false},
        {"range compares the first octet first",
         {{{"Name", "a"}, {"start_of_range", "9.255.255.255"}, {"end_of_range", "11.0.0.0"}, {"Time", 0}}},
         ip(10, 200, 0, 1),
         true},
        {"prefix ignores the range",
         {{{"Name", "a"},
           {"IP", "10.1.2.3/24"},
           {"start_of_range", "20.0.0.0"},
           {"end_of_range", "20.0.0.9"},
           {"Time", 0}}},
         ip(20, 0, 0, 1),
         false},
        {"unparsable address skips the entry",
         {{{"Name", "a"},
           {"IP", "nonsense"},
           {"start_of_range", "10.0.0.1"},
           {"end_of_range", "10.0.0.9"},
           {"Time", 0}}},
         ip(10, 0, 0, 5),
         false},
        {"unparsable range skips the entry",
         {{{"Name", "a"}, {"IP", "10.0.0.5"}, {"end_of_range", 7}, {"Time", 0}}},
         ip(10, 0, 0, 5),
         false},
        {"a later entry still bans",
         {{{"Name", "a"}, {"IP", "nonsense"}, {"Time", 0}}, {{"Name", "b"}, {"IP", "10.0.0.5"}, {"Time", 0}}},
         ip(10, 0, 0, 5),
         true},
        {"an entry that is not an object", {1, "10.0.0.5", {{"Name", "b"}, {"IP", "10.0.0.5"}}}, ip(10, 0, 0, 5), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row rewrites the same path under one running server, so each check must notice the
        // new file and not answer from the list of the row before.
        write_bans(c.bans);
        EXPECT_EQ(banned(c.address), c.banned);
    }
    // No row has a "Reason", so matching entries log fallback warnings; they are not the subject
    // here and are taken out of the log.
    ts.take_log();
}

TEST_F(BanCheck, MatchReportsNameAndReasonAndWarnsAboutMissingKeys) {
    write_bans({{{"Name", "Griefer"}, {"IP", "10.0.0.1"}, {"Time", 0}, {"Reason", "digging"}}, {{"IP", "10.0.0.2"}}});
    BanVerdict named = ban_check(ts.server, ip(10, 0, 0, 1));
    EXPECT_EQ(named.name, "Griefer");
    EXPECT_EQ(named.reason, "digging");
    // The second entry of the same list lacks three keys, yet nothing is logged so far: fallbacks
    // are reported when an entry matches, not when the list is read.
    EXPECT_EQ(ts.take_log(), "");

    BanVerdict bare = ban_check(ts.server, ip(10, 0, 0, 2));
    EXPECT_EQ(bare.outcome, BanOutcome::Banned);  // no Time: permanent
    EXPECT_EQ(bare.name, "Deuce");
    EXPECT_EQ(bare.reason, "None");
    std::string log = ts.take_log();
    EXPECT_NE(log.find("WARNING: Failed to find Name in config, falling back to \"Deuce\""), std::string::npos);
    EXPECT_NE(log.find("WARNING: Failed to find Reason in config, falling back to \"None\""), std::string::npos);
    EXPECT_NE(log.find("WARNING: Failed to find Time in config, falling back to 0.000000"), std::string::npos);
}

// "Time" is an absolute moment in minutes since the epoch, and 0 means the ban has no end.
TEST_F(BanCheck, PermanentAndFutureBansHold) {
    const double now = clock_minutes(ts);
    write_bans(
        {{{"Name", "p"}, {"IP", "10.0.0.1"}, {"Time", 0}}, {{"Name", "f"}, {"IP", "10.0.0.2"}, {"Time", now + 5}}});
    ts.clock->advance_s(3600.0 * 24 * 365 * 30);  // decades later, the permanent one still holds
    EXPECT_TRUE(banned(ip(10, 0, 0, 1)));
    EXPECT_EQ(read_bans().size(), 2u);  // the run-out timed ban is only removed when it matches

    // Moves the clock back to four minutes after the start, one minute before the ban runs out. It
    // holds again because expiry is judged against the clock at each check, and the entry is still
    // in the list.
    ts.clock->set_ns(uint64_t((now + 4) * 60e9));
    EXPECT_TRUE(banned(ip(10, 0, 0, 2)));
}

TEST_F(BanCheck, ExpiredMatchesAreRemovedAndTheRestExamined) {
    const double now = clock_minutes(ts);
    ordered_json keep_first = {{"Name", "other"}, {"IP", "10.9.9.9"}, {"Time", 0}};
    ordered_json expired_a = {{"Name", "old1"}, {"IP", "10.0.0.7"}, {"Time", now - 10}, {"Reason", "r"}};
    ordered_json expired_b = {
        {"Name", "old2"}, {"start_of_range", "10.0.0.0"}, {"end_of_range", "10.0.0.9"}, {"Time", now - 1}};
    ordered_json keep_last = {{"Name", "last"}, {"IP", "10.0.0.8"}, {"Time", 0}};
    write_bans({keep_first, expired_a, expired_b, keep_last});

    // Two adjacent run-out entries both match: the second moves into the
    // first's place and is examined too; 10.0.0.7 is then let in.
    EXPECT_FALSE(banned(ip(10, 0, 0, 7)));
    EXPECT_EQ(read_bans(), ordered_json({keep_first, keep_last}));
    // The rewritten file keeps each entry's key order.
    std::string text = read_text(ts.server.bans_path);
    // Sorted keys would put "IP" ahead of "Name" and fail here, which is why the list is held as
    // ordered_json. The first hit of each search lies in the first entry.
    EXPECT_LT(text.find("\"Name\""), text.find("\"IP\""));
    EXPECT_LT(text.find("\"IP\""), text.find("\"Time\""));
    EXPECT_EQ(dir.entries(), 1u);  // no temporary file left behind
}

TEST_F(BanCheck, ExpiredEntryBeforeAnActiveOneStillBans) {
    const double now = clock_minutes(ts);
    write_bans({{{"Name", "old"}, {"IP", "10.0.0.7"}, {"Time", now - 10}},
                {{"Name", "new"}, {"IP", "10.0.0.0/24"}, {"Time", now + 10}}});
    BanVerdict v = ban_check(ts.server, ip(10, 0, 0, 7));
    EXPECT_EQ(v.outcome, BanOutcome::Banned);
    EXPECT_EQ(v.name, "new");
    EXPECT_EQ(read_bans().size(), 1u);
}

// An absent file counts as an empty list, so the address is let in, and the same check writes a
// valid file with an empty "Bans" array.
TEST_F(BanCheck, MissingFileIsCreatedEmpty) {
    EXPECT_FALSE(banned(ip(127, 0, 0, 1)));
    EXPECT_EQ(ordered_json::parse(read_text(ts.server.bans_path)), ordered_json::parse(R"({"Bans": []})"));
}

// This server has never read a good list, so there is nothing to fall back on and the address is
// let in. Once a good list has been read, that one stays in force instead.
TEST_F(BanCheck, CorruptFileIsLeftByteForByteAndAdmits) {
    const std::string cases[] = {
        "{\"Bans\": [{\"Name\": \"x\", \"IP\": \"10.0.0.1\", ",  // cut short
        "[1, 2, 3]",                                             // valid JSON, not a ban list
        "{\"Bans\": {}}",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        write_text(ts.server.bans_path, text);
        testing::internal::CaptureStderr();
        EXPECT_EQ(ban_check(ts.server, ip(10, 0, 0, 1)).outcome, BanOutcome::Admitted);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("ERROR: Ban list " + ts.server.bans_path), std::string::npos) << err;
        EXPECT_EQ(read_text(ts.server.bans_path), text);
        // The only entry is the list itself: neither a temporary file nor a backup copy appears
        // beside it.
        EXPECT_EQ(dir.entries(), 1u);
    }
}

TEST_F(BanCheck, FileThatCanBeNeitherReadNorCreatedIsReportedOnceAndAdmits) {
    // No list could ever be read, so there is none to apply; the server goes on.
    ts.server.bans_path = dir.file("missing-folder/Bans.json");
    testing::internal::CaptureStderr();
    // The check creates a missing file but not a missing folder above it, so creation fails here.
    EXPECT_EQ(ban_check(ts.server, ip(10, 0, 0, 1)).outcome, BanOutcome::Admitted);
    EXPECT_EQ(ban_check(ts.server, ip(10, 0, 0, 1)).outcome, BanOutcome::Admitted);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ERROR: Ban list " + ts.server.bans_path + " is unreadable (cannot be created: No such file"),
              std::string::npos)
        << err;
    // Two checks failed but only one line was written; both run under a single capture so that a
    // repeat would show up in this count.
    EXPECT_EQ(split_lines(err).size(), 1u) << err;

    // A folder in its place cannot be read, and must not be replaced.
    ts.server.bans_path = dir.file("Bans.json");
    fs::create_directory(ts.server.bans_path);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ban_check(ts.server, ip(10, 0, 0, 1)).outcome, BanOutcome::Admitted);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("(Is a directory)"), std::string::npos);
    EXPECT_TRUE(fs::is_directory(ts.server.bans_path));
}

TEST(BanFileSave, ReplacesTheFileAndKeepsItsPermissions) {
    ScratchDir dir;
    std::string path = dir.file("Bans.json");
    write_text(path, "old");
    // 0640 differs from the 0600 that a new file gets, so the mode check below passes only if the
    // old permissions are carried over.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    ordered_json doc = ordered_json::parse(R"({"Bans": [{"Name": "n", "IP": "1.2.3.4", "Time": 0.0}]})");
    ASSERT_TRUE(ban_file_save(path, doc));
    EXPECT_EQ(ordered_json::parse(read_text(path)), doc);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(dir.entries(), 1u);

    std::string error;
    // Failure is told by the return value, with the cause in the optional error text; the folders
    // in the path are not created.
    EXPECT_FALSE(ban_file_save(dir.file("no/such/Bans.json"), doc, &error));
    EXPECT_FALSE(error.empty());
}

// The expected mode is 0600 with the umask's bits cleared. 022 and 002 touch only group and
// others, so 0600 stays; 0277 also takes the owner's write bit and leaves 0400. A umask of 0 shows
// that the limit comes from the save itself.
TEST(BanFileSave, ANewFileIsTheOwnersOnlyOrTighterByTheUmask) {
    struct Case {
        mode_t umask;
        mode_t mode;
    };
    const ordered_json doc = ordered_json::parse(R"({"Bans": []})");
    for (const Case c : {Case{022, 0600}, Case{002, 0600}, Case{0, 0600}, Case{0277, 0400}}) {
        SCOPED_TRACE(testing::Message() << std::oct << c.umask);
        // A fresh folder for each case, since a file left by the case before would pass its mode
        // on.
        ScratchDir dir;
        const std::string path = dir.file("Bans.json");
        // The umask belongs to the whole process, and umask() returns the previous value, which is
        // needed to put it back.
        const mode_t saved = umask(c.umask);
        const bool saved_ok = ban_file_save(path, doc);
        umask(saved);
        // Asserted only after the umask is restored: a failed ASSERT leaves the test at once, and
        // later tests would run under the changed umask.
        ASSERT_TRUE(saved_ok);
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.mode);
        // Saved again, it keeps that mode whatever the umask is now.
        ASSERT_TRUE(ban_file_save(path, doc));
        // The second save ran under the restored umask. In the 0277 case it also had to replace a
        // file that its mode, 0400, marks as read-only even for the owner.
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.mode);
    }
}

}  // namespace
