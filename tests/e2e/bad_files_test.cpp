// Broken settings files at start: each is refused with a message naming it,
// and none crashes the server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "log_lines.h"
#include "server_process.h"
#include "test_client.h"

using namespace std::chrono_literals;

namespace {

// The whole line with its colour codes and line end, so a wait for it is not met by other output
// that merely mentions the start.
const std::string STARTED = piped("\e[0;32mSTATUS: Server started\e[0;37m\n");

// Wraps the inner text in that many balanced brackets: nested(3, "1") gives [[[1]]]. The result
// stays well-formed JSON when the inside is, or is empty, so only its depth can be the reason for
// a refusal.
std::string nested(size_t depth, const std::string& inside) {
    return std::string(depth, '[') + inside + std::string(depth, ']');
}

TEST(BadFiles, DeeplyNestedConfigIsRefusedAsInvalid) {
    // A recursive walk of this one used to overflow the stack.
    ServerProcess server(std::nullopt);
    // The lone byte E9 is not valid UTF-8, so the file is wrong in two ways at once; the message
    // expected below is the one about depth.
    server.write_file("config.json", nested(100000, "\"\xe9\""));
    // A true result here does not mean that the settings were accepted: the server is expected to
    // exit by itself right after.
    ASSERT_TRUE(server.start());
    std::optional<int> status = server.wait_exit(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 255) << server.errors();  // no settings: the required ones are missing
    EXPECT_NE(server.errors().find("ERROR: Unable to read config file config.json: nested deeper than 64 levels"),
              std::string::npos)
        << server.errors();
}

// A per-map settings file that holds nothing usable: the server says so and
// starts with the default settings (on a map of the default size).
TEST(BadFiles, UnusableMapSettingsFallBackToTheDefaults) {
    struct Case {
        const char* name;
        bool directory;
        // Written to the file only when directory is false.
        std::string text;
        const char* reason;
    };
    const Case cases[] = {
        {"deeply nested", false, "{\"team1_start\": " + nested(200000, "1") + "}", "nested deeper than 64 levels"},
        {"a directory", true, "", "Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerProcess server;
        ServerProcess::FlatMap map;
        map.size_x = map.size_y = 512;  // the default size, as no settings are read
        server.write_flat_map(map);
        // The name has to be free before a directory can take it; remove() only returns false when
        // there is nothing to delete.
        std::filesystem::remove(server.dir() + "/default.json");
        if (c.directory)
            std::filesystem::create_directory(server.dir() + "/default.json");
        else
            server.write_file("default.json", c.text);
        ASSERT_TRUE(server.start());
        ASSERT_TRUE(server.wait_for_output(STARTED, 30s)) << server.output() << server.errors();
        EXPECT_NE(server.errors().find(std::string("ERROR: Unable to read map settings default.json: ") + c.reason),
                  std::string::npos)
            << server.errors();
        // The nested case does have a team1_start key, so this message shows that nothing was
        // taken from the refused file.
        EXPECT_NE(server.output().find("Failed to find team1 start in config"), std::string::npos);
        EXPECT_EQ(server.stop(), 0);
    }
}

// Unlike bad map settings, a bad ban list has no fallback: the server exits with status 1 before
// it reports a start, and the file keeps its bytes.
TEST(BadFiles, BanListThatCannotBeUsedStopsTheStartAndIsLeftAlone) {
    struct Case {
        const char* name;
        std::string text;  // empty with directory: a folder in its place
        bool directory;
        const char* reason;
    };
    // An empty file counts as broken JSON, not as a list without bans. The "no list" text parses,
    // but its Bans is an object, hence the other reason. In the nested case Bans is an array, so
    // depth alone rules it out.
    const Case cases[] = {
        {"cut short", "{\"Bans\": [{\"Name\": \"x\", \"IP\": \"1.2.3.4\"", false, "not valid JSON"},
        {"empty", "", false, "not valid JSON"},
        {"no list", "{\"Bans\": {}}", false, "no \"Bans\" array"},
        {"deeply nested", "{\"Bans\": " + nested(100000, "") + "}", false, "nested deeper than 64 levels"},
        {"a directory", "", true, "Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerProcess server;
        server.write_flat_map();
        if (c.directory)
            std::filesystem::create_directory(server.dir() + "/Bans.json");
        else
            server.write_file("Bans.json", c.text);
        ASSERT_TRUE(server.start());
        std::optional<int> status = server.wait_exit(20s);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, 1);
        EXPECT_NE(server.errors().find(std::string("ERROR: Unable to read ban list Bans.json: ") + c.reason),
                  std::string::npos)
            << server.errors();
        if (!c.directory) {
            // Comparing optionals also catches a deleted file: an empty optional differs from one
            // that holds an empty string, which matters for the "empty" case.
            EXPECT_EQ(server.read_file("Bans.json"), std::optional<std::string>(c.text));
        }
        // Searched without colour codes, so a start line in any colouring would fail this.
        EXPECT_EQ(server.output().find("Server started"), std::string::npos);
    }
}

TEST(BadFiles, BanListWithNamesInAOneByteEncodingIsApplied) {
    ServerProcess server;
    server.write_flat_map();
    // E9 is a letter in Latin-1 but not valid UTF-8 here. The name must neither void the list nor
    // be re-encoded, so the same byte is expected in the log and in the file afterwards.
    const std::string bans = "{\"Bans\": [{\"Name\": \"Ren\xe9\", \"IP\": \"127.0.0.5\", \"Time\": 0}]}";
    server.write_file("Bans.json", bans);
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.wait_for_output(STARTED, 20s)) << server.errors();
    TestClient banned("127.0.0.5");
    banned.connect(server.port());
    // The ban reaches the client as a disconnect with reason 1.
    EXPECT_EQ(banned.wait_disconnect(3s), std::optional<uint32_t>(1));
    EXPECT_TRUE(server.wait_for_output("Banned user Ren\xe9 tried to join with IP: 127.0.0.5", 3s)) << server.output();
    EXPECT_EQ(server.read_file("Bans.json"), std::optional<std::string>(bans));
    EXPECT_EQ(server.stop(), 0);
}

}  // namespace
