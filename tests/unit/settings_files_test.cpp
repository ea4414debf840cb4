// Reading the settings files: whole regular files only, and no document
// nested deeper than MAX_JSON_DEPTH, each refusal with its reason.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "core/config.h"
#include "core/file_bytes.h"
#include "core/json_bytes.h"
#include "fixture.h"
#include "scratch_dir.h"
#include "world/map_settings.h"

namespace {

namespace fs = std::filesystem;

// Wraps the text in as many array levels as asked: nested(2, "1") is [[1]]. With an empty text the
// innermost array is empty, which is still valid JSON, so depth alone decides whether such a
// document is refused. Brackets within the text add levels of their own.
std::string nested(size_t depth, const std::string& inside) {
    return std::string(depth, '[') + inside + std::string(depth, ']');
}

TEST(JsonDepth, CountsBracketsOutsideStrings) {
    // Each expected number is the deepest level reached, not the count of brackets: the third text
    // opens four brackets but has at most three open at once.
    const std::pair<std::string, size_t> cases[] = {
        {"1", 0},
        {"{}", 1},
        {"[[1], {\"a\": [2]}]", 3},
        {"[\"[[[[\"]", 1},             // inside a string
        {"[\"\\\"[[[\"]", 1},          // after an escaped quote, still inside
        {"[\"\\\\\", [[1]]]", 3},      // an escaped backslash ends before the quote
        {"]]]][", 1},                  // closing first counts nothing
        {nested(100000, "\xe9"), 65},  // stops counting past the limit
    };
    // One text is over 200,000 bytes long, so a failure prints just its first 20.
    for (const auto& [text, depth] : cases) EXPECT_EQ(json_nesting_depth(text), depth) << text.substr(0, 20);
}

TEST(JsonDepth, DeepDocumentsAreRefusedBeforeParsing) {
    std::string error;
    // The deepest nesting still accepted. The byte in the string is not valid UTF-8 on its own,
    // and the parse must put up with that too.
    EXPECT_FALSE(parse_json_bytes<nlohmann::json>(nested(64, "\"\xe9\""), &error).is_discarded()) << error;
    EXPECT_TRUE(parse_json_bytes<nlohmann::json>(nested(65, ""), &error).is_discarded());
    EXPECT_EQ(error, "nested deeper than 64 levels");
    EXPECT_TRUE(parse_json_bytes<nlohmann::json>(nested(200000, "1"), &error).is_discarded());
    // The string still holds the depth message from the calls above, so the next check also shows
    // that a new failure replaces an old reason.
    EXPECT_TRUE(parse_json_bytes<nlohmann::json>("{\"a\": ", &error).is_discarded());
    EXPECT_EQ(error, "not valid JSON");
}

TEST(FileBytes, OnlyWholeRegularFilesWithinTheLimitAreRead) {
    ScratchDir dir;
    write_text(dir.file("ok"), "12345");
    // The limit is inclusive: five bytes pass a limit of 5 and fail a limit of 4.
    EXPECT_EQ(read_file_bytes(dir.file("ok"), 5), std::optional<std::string>("12345"));
    FileError error;
    EXPECT_FALSE(read_file_bytes(dir.file("ok"), 4, &error));
    EXPECT_EQ(error.text, "larger than 4 bytes");
    EXPECT_FALSE(read_file_bytes(dir.file("none"), 5, &error));
    EXPECT_TRUE(error.missing);
    fs::create_directory(dir.file("folder"));
    EXPECT_FALSE(read_file_bytes(dir.file("folder"), 5, &error));
    EXPECT_EQ(error.text, "Is a directory");
    // The same FileError was marked missing by the call for the absent file, so a later failure
    // has to clear that mark.
    EXPECT_FALSE(error.missing);
    // A FIFO would make a blocking open wait for a writer forever.
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    // Nothing ever opens the other end, so coming back at all is part of what is checked.
    EXPECT_FALSE(read_file_bytes(dir.file("fifo"), 5, &error));
    EXPECT_EQ(error.text, "not a regular file");
}

TEST(ConfigFile, DeepOrUnreadableFileIsReportedAndGivesNoDocument) {
    ScratchDir dir;
    const std::string path = dir.file("config.json");
    struct Case {
        std::string text;
        bool directory;
        const char* reason;
    };
    // The second case has 66 levels, the object and 65 arrays in it, so depth under a key counts
    // as well.
    const Case cases[] = {
        {nested(100000, "\"\xe9\""), false, "nested deeper than 64 levels"},
        {"{\"map\": " + nested(65, "") + "}", false, "nested deeper than 64 levels"},
        {"not json", false, "not valid JSON at line 1, column 2"},
        {"", true, "Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        // The cases share one path, and the previous one may have left a file or a folder there;
        // this removes either.
        fs::remove_all(path);
        if (c.directory)
            fs::create_directory(path);
        else
            write_text(path, c.text);
        // Capturing starts after the setup, because the whole output is compared and must be this
        // one line.
        testing::internal::CaptureStderr();
        EXPECT_TRUE(read_config_file(path).is_null());
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "\e[0;31mERROR: Unable to read config file " + path + ": " + c.reason + "\e[0;37m\n");
    }
    // A missing file is named as missing, then read as empty: each setting is reported on its own.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(read_config_file(dir.file("none.json")).is_null());
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(),
        "\e[0;31mERROR: Unable to read config file " + dir.file("none.json") + ": No such file or directory\e[0;37m\n");
    // 64 levels are still a settings file.
    fs::remove_all(path);
    // The object is one level and the arrays are 63, which makes exactly 64.
    write_text(path, "{\"x\": " + nested(63, "") + ", \"port\": 5}");
    EXPECT_EQ(read_config_file(path)["port"], 5);
}

TEST(MapSettingsFile, DeepOrUnreadableFileIsReportedAndHoldsNoSettings) {
    TestServer ts;  // for the log
    ScratchDir dir;
    const std::string path = dir.file("map.json");
    // The start of team 1 stands before the deep part. If anything read ahead of the refusal were
    // kept, the result would be 1, 2 instead of the zeros expected below.
    write_text(path, "{\"team1_start\": [1, 2], \"x\": " + nested(200000, "") + "}");
    testing::internal::CaptureStderr();
    MapSettings s = read_map_settings(path);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\e[0;31mERROR: Unable to read map settings " + path + ": nested deeper than 64 levels\e[0;37m\n");
    EXPECT_EQ(s.team1_start, (std::array<int32_t, 2>{0, 0}));
    EXPECT_NE(ts.take_log().find("Failed to find team1 start in config"), std::string::npos);

    fs::remove(path);
    fs::create_directory(path);
    testing::internal::CaptureStderr();
    // Just the report matters here, so the settings returned are dropped.
    read_map_settings(path);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(path + ": Is a directory"), std::string::npos);

    // Unlike the main settings file, a map without a settings file is no error: nothing is printed
    // and the default size holds.
    testing::internal::CaptureStderr();
    s = read_map_settings(dir.file("none.json"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(s.size, (std::array<uint16_t, 3>{512, 512, 64}));
}

}  // namespace
