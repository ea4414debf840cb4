// The ban list the connection check keeps: read once while the file is
// unchanged, its last good version in force when the file breaks, bytes in a
// one-byte encoding, and rewrites through a symbolic link.
#include <fcntl.h>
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

std::array<uint8_t, 4> ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {a, b, c, d}; }

// Sets the file's modification time to an hour ago, as for a list edited
// long before: its stamp is then trusted at once.
void age(const std::string& path) {
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    timespec times[2] = {st.st_atim, st.st_mtim};
    times[1].tv_sec -= 3600;
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class BanList_ : public ::testing::Test {
  protected:
    void SetUp() override { ts.server.bans_path = dir.file("Bans.json"); }
    bool banned(std::array<uint8_t, 4> a) { return ban_check(ts.server, a).outcome == BanOutcome::Banned; }
    // Runs f and returns what it wrote on standard error.
    template <class F>
    std::string errors_of(F f) {
        testing::internal::CaptureStderr();
        f();
        return testing::internal::GetCapturedStderr();
    }

    ScratchDir dir;
    TestServer ts;
};

TEST_F(BanList_, KeptWhileTheFileIsUnchangedAndReadAgainWhenItChanges) {
    write_text(ts.server.bans_path, R"({"Bans": [{"Name": "a", "IP": "10.0.0.1", "Time": 0}]})");
    age(ts.server.bans_path);
    ASSERT_TRUE(banned(ip(10, 0, 0, 1)));
    struct stat st {};
    ASSERT_EQ(stat(ts.server.bans_path.c_str(), &st), 0);
    timespec keep[2] = {st.st_atim, st.st_mtim};

    // The same size, time and file, other bytes: the list in memory is used.
    write_text(ts.server.bans_path, R"({"Bans": [{"Name": "a", "IP": "10.0.0.2", "Time": 0}]})");
    ASSERT_EQ(utimensat(AT_FDCWD, ts.server.bans_path.c_str(), keep, 0), 0);
    EXPECT_TRUE(banned(ip(10, 0, 0, 1)));
    EXPECT_FALSE(banned(ip(10, 0, 0, 2)));

    // A new time is a new version.
    keep[1].tv_sec += 1;
    ASSERT_EQ(utimensat(AT_FDCWD, ts.server.bans_path.c_str(), keep, 0), 0);
    EXPECT_FALSE(banned(ip(10, 0, 0, 1)));
    EXPECT_TRUE(banned(ip(10, 0, 0, 2)));

    // A file just written is read again every time until its time is old
    // enough to tell it from a rewrite in the same tick.
    write_text(ts.server.bans_path, R"({"Bans": [{"Name": "a", "IP": "10.0.0.3", "Time": 0}]})");
    EXPECT_TRUE(banned(ip(10, 0, 0, 3)));
    write_text(ts.server.bans_path, R"({"Bans": [{"Name": "a", "IP": "10.0.0.4", "Time": 0}]})");
    EXPECT_TRUE(banned(ip(10, 0, 0, 4)));
    EXPECT_FALSE(banned(ip(10, 0, 0, 3)));
}

TEST_F(BanList_, BrokenWhileRunningKeepsTheLastGoodListWithOneErrorPerVersion) {
    write_text(ts.server.bans_path, R"({"Bans": [{"Name": "a", "IP": "10.0.0.1", "Time": 0}]})");
    ASSERT_TRUE(banned(ip(10, 0, 0, 1)));

    const std::string broken[] = {
        R"({"Bans": [{"Name": "a", "IP": "10.0.)",  // cut short
        "",                                         // emptied
        R"({"Bans": [{"Name": "a", "IP": "10.0.0.1", "Time": 0}], "x": [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[)"
        R"([[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]})",
    };
    for (const std::string& text : broken) {
        SCOPED_TRACE(text.substr(0, 30));
        write_text(ts.server.bans_path, text);
        age(ts.server.bans_path);
        std::string err = errors_of([&] {
            EXPECT_TRUE(banned(ip(10, 0, 0, 1)));
            EXPECT_TRUE(banned(ip(10, 0, 0, 1)));
            EXPECT_FALSE(banned(ip(10, 0, 0, 2)));
        });
        ASSERT_EQ(split_lines(err).size(), 1u) << err;
        EXPECT_NE(err.find("ERROR: Ban list " + ts.server.bans_path + " is unreadable ("), std::string::npos);
        EXPECT_NE(err.find("the last good list stays in force"), std::string::npos);
        EXPECT_EQ(read_text(ts.server.bans_path), text);  // never overwritten
    }
    // A folder in its place: the same.
    fs::remove(ts.server.bans_path);
    fs::create_directory(ts.server.bans_path);
    std::string err = errors_of([&] { EXPECT_TRUE(banned(ip(10, 0, 0, 1))); });
    EXPECT_NE(err.find("(Is a directory)"), std::string::npos) << err;
    fs::remove(ts.server.bans_path);

    // Mended: the new list, silently.
    write_text(ts.server.bans_path, R"({"Bans": [{"Name": "b", "IP": "10.0.0.2", "Time": 0}]})");
    err = errors_of([&] {
        EXPECT_FALSE(banned(ip(10, 0, 0, 1)));
        EXPECT_TRUE(banned(ip(10, 0, 0, 2)));
    });
    EXPECT_EQ(err, "");
}

TEST_F(BanList_, LoadAtStartRefusesWhatCannotBeUsedAndAcceptsNoFile) {
    std::string error;
    EXPECT_TRUE(ban_list_load(ts.server, &error));  // none yet: the first connection creates it
    EXPECT_FALSE(fs::exists(ts.server.bans_path));

    const std::pair<std::string, std::string> cases[] = {
        {"{\"Bans\": [", "not valid JSON"},
        {"[]", "no \"Bans\" array"},
        {"{\"Bans\": [" + std::string(65, '[') + std::string(65, ']') + "]}", "nested deeper than 64 levels"},
    };
    for (const auto& [text, reason] : cases) {
        write_text(ts.server.bans_path, text);
        EXPECT_FALSE(ban_list_load(ts.server, &error));
        EXPECT_EQ(error, reason);
    }
    // 64 levels are still a file.
    write_text(ts.server.bans_path,
               "{\"Bans\": [" + std::string(62, '[') + std::string(62, ']') + ", {\"IP\": \"10.0.0.9\"}]}");
    EXPECT_TRUE(ban_list_load(ts.server, &error)) << error;
    EXPECT_TRUE(banned(ip(10, 0, 0, 9)));
}

TEST_F(BanList_, NamesInAOneByteEncodingLoadAndAreKeptOnRewrite) {
    const double now = double(ts.clock->now_ns()) / 60e9;
    write_text(ts.server.bans_path,
               "{\"Bans\": [{\"Name\": \"Ren\xe9\", \"IP\": \"10.0.0.1\", \"Time\": 0}, "
               "{\"Name\": \"old\", \"IP\": \"10.0.0.2\", \"Time\": " +
                   std::to_string(now - 5) + "}]}");
    BanVerdict v = ban_check(ts.server, ip(10, 0, 0, 1));
    EXPECT_EQ(v.outcome, BanOutcome::Banned);
    EXPECT_EQ(v.name, "Ren\xe9");
    // The run-out entry goes and the file is rewritten as valid JSON, the
    // name as the character its byte stands for.
    EXPECT_FALSE(banned(ip(10, 0, 0, 2)));
    ordered_json bans = ordered_json::parse(read_text(ts.server.bans_path))["Bans"];
    ASSERT_EQ(bans.size(), 1u);
    EXPECT_EQ(bans[0]["Name"], "Ren\xc3\xa9");
    EXPECT_TRUE(banned(ip(10, 0, 0, 1)));
}

TEST_F(BanList_, RewriteGoesToTheFileALinkPointsAtAndKeepsItsMode) {
    fs::create_directory(dir.file("real"));
    const std::string target = dir.file("real/bans.json");
    const double now = double(ts.clock->now_ns()) / 60e9;
    write_text(target, R"({"Bans": [{"Name": "old", "IP": "10.0.0.2", "Time": )" + std::to_string(now - 5) +
                           R"(}, {"Name": "a", "IP": "10.0.0.1", "Time": 0}]})");
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    fs::create_symlink("real/bans.json", ts.server.bans_path);  // relative, as an operator writes it

    EXPECT_FALSE(banned(ip(10, 0, 0, 2)));  // run out: removed, the file rewritten
    EXPECT_TRUE(fs::is_symlink(ts.server.bans_path));
    EXPECT_EQ(fs::read_symlink(ts.server.bans_path), "real/bans.json");
    ordered_json bans = ordered_json::parse(read_text(target))["Bans"];
    ASSERT_EQ(bans.size(), 1u);
    EXPECT_EQ(bans[0]["IP"], "10.0.0.1");
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.file("real")), fs::directory_iterator()), 1);
    EXPECT_TRUE(banned(ip(10, 0, 0, 1)));
}

TEST(BanListCompile, CoveredRangesMergeAndReachTheTopAddress) {
    BanList list;
    list.document = ordered_json::parse(R"({"Bans": [
        {"IP": "255.255.255.0/24"}, {"IP": "10.0.0.0/8"}, {"start_of_range": "10.200.0.0", "end_of_range": "11.0.0.5"},
        {"IP": "12.0.0.1"}, {"IP": "nonsense"}, 7]})");
    ban_list_compile(list);
    ASSERT_EQ(list.entries.size(), 6u);
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {
        {0, 0},  // the exact "IP" of range entries reads as 0.0.0.0
        {0x0A000000, 0x0B000005},
        {0x0C000001, 0x0C000001},
        {0xFFFFFF00, 0xFFFFFFFF},
    };
    EXPECT_EQ(list.covered, expected);
}

}  // namespace
