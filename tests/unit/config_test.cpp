/*
 * Tests how a JSON settings document is turned into a Config, and what is logged when a value is
 * missing or bad. load() and check() run load_config and check_config under logged_by, which
 * gathers the log lines and the error text, and the tests compare these with the full expected
 * text. Many documents start from minimal() and change one key, so the missing-key warnings of
 * minimal() are a known background in the line counts. The ConfigFile tests write files to the
 * temporary directory and read them back with read_config_file. The ConfigKeys test walks the key
 * table and ties its defaults to the warnings, to the loaded settings and to a default-made
 * Config.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "log/log.h"
#include "log_lines.h"

using Json = nlohmann::ordered_json;

namespace {

// Loads a document with log_print writing to a file and standard error captured.
struct Loaded {
    // Empty when load_config refused the document, so a test asserts it before reading a setting
    // through it.
    std::optional<Config> config;
    std::vector<std::string> lines;  // log lines without their timestamp
    std::string errors;
};

// The lambda stores the result in r.config while logged_by collects the output, so one call yields
// both the settings and what was said about them.
Loaded load(const Json& document) {
    Loaded r;
    LoggedLines logged = logged_by([&] { r.config = load_config(document); });
    // EXPECT rather than ASSERT: a fatal assertion returns without a value and so does not compile
    // in a function that returns one.
    EXPECT_EQ(logged.unstamped, 0u);
    r.lines = std::move(logged.lines);
    r.errors = std::move(logged.errors);
    return r;
}

// Holds the three lists a load cannot do without and nothing else. The two message lists are empty
// but present, because an absent one ends the load with an error. Adding an optional key here
// would change the counts of thirteen warnings that other tests rely on.
Json minimal() {
    return Json{{"map", {"hallway"}}, {"welcome_messages", Json::array()}, {"periodic_messages", Json::array()}};
}

// A whole log line as it is printed: yellow colour sequence, level, text, white colour sequence
// and newline. The tests compare complete lines, so a change to any of these parts in the log
// shows up as a failure here.
std::string warning(const std::string& text) { return "\e[0;33mWARNING: " + text + "\e[0;37m\n"; }

}  // namespace

// Comparing the vectors as a whole checks the wording, the count and the order of the warnings at
// once. A new setting that warns when missing has to be added at its place in this list, and the
// counts of 13 and 14 in the master address test move with it.
TEST(Config, MinimalFileGivesThirteenWarningsInOrderAndTheDefaults) {
    Loaded r = load(minimal());
    ASSERT_TRUE(r.config);
    std::vector<std::string> expected = {
        warning("Failed to find port number in config, falling back to 32887"),
        warning("Failed to find master variable in config, falling back to 1"),
        warning("Failed to find gamemode in config, falling back to 0"),
        warning("Failed to find manager password in config, falling back to \"\""),
        warning("Failed to find admin password in config, falling back to \"\""),
        warning("Failed to find moderator password in config, falling back to \"\""),
        warning("Failed to find guard password in config, falling back to \"\""),
        warning("Failed to find trusted password in config, falling back to \"\""),
        warning("Failed to find server name in config, falling back to \"Tessark Server\""),
        warning("Failed to find team1 name in config, falling back to \"Blue\""),
        warning("Failed to find team2 name in config, falling back to \"Red\""),
        warning("Failed to find team1 color in config, falling back to ((uint8_t[]){255, 0, 0})"),
        warning("Failed to find team2 color in config, falling back to ((uint8_t[]){0, 0, 255})"),
    };
    EXPECT_EQ(r.lines, expected);
    EXPECT_EQ(r.errors, "");
    const Config& c = *r.config;
    EXPECT_EQ(c.port, 32887);
    EXPECT_EQ(c.master, 1);
    EXPECT_EQ(c.gamemode, 0);
    EXPECT_EQ(c.manager_password, "");
    EXPECT_EQ(c.trusted_password, "");
    EXPECT_EQ(c.server_name, "Tessark Server");
    EXPECT_EQ(c.team1_name, "Blue");
    EXPECT_EQ(c.team2_name, "Red");
    EXPECT_EQ(c.team1_color, (Color{255, 0, 0}));
    EXPECT_EQ(c.team2_color, (Color{0, 0, 255}));
    EXPECT_EQ(c.periodic_delays, (std::array<uint8_t, 5>{1, 5, 10, 30, 60}));
    EXPECT_EQ(c.map_list, std::vector<std::string>{"hallway"});
}

// Each value differs from the default of its setting, so a key that was read but not stored, or
// not read at all, would show.
TEST(Config, EverySettingGivenIsTakenSilently) {
    Json d = minimal();
    d["port"] = 1234;
    d["master"] = 0;
    d["gamemode"] = 2;
    d["manager_password"] = "m";
    d["admin_password"] = "a";
    d["moderator_password"] = "o";
    d["guard_password"] = "g";
    d["trusted_password"] = "t";
    d["server_name"] = "Night";
    d["team1_name"] = "Green";
    d["team2_name"] = "Gold";
    d["team1_color"] = {10, 20, 30};
    d["team2_color"] = {40, 50, 60};
    d["periodic_delays"] = {2, 4, 6, 8, 9};
    Loaded r = load(d);
    ASSERT_TRUE(r.config);
    // The streamed part is evaluated only when the check fails, so front() is never called on an
    // empty vector.
    EXPECT_TRUE(r.lines.empty()) << r.lines.front();
    const Config& c = *r.config;
    EXPECT_EQ(c.port, 1234);
    EXPECT_EQ(c.master, 0);
    EXPECT_EQ(c.gamemode, 2);
    // One distinct letter per password, joined in a fixed order: two passwords stored in each
    // other's place would give another string than maogt.
    EXPECT_EQ(c.manager_password + c.admin_password + c.moderator_password + c.guard_password + c.trusted_password,
              "maogt");
    EXPECT_EQ(c.server_name, "Night");
    EXPECT_EQ(c.team1_name, "Green");
    EXPECT_EQ(c.team2_name, "Gold");
    // Stored in array order, which is the wire's blue, green, red.
    EXPECT_EQ(c.team1_color, (Color{10, 20, 30}));
    EXPECT_EQ(c.team2_color, (Color{40, 50, 60}));
    EXPECT_EQ(c.periodic_delays, (std::array<uint8_t, 5>{2, 4, 6, 8, 9}));
}

TEST(Config, MasterAddressNamesTheListServerAndFallsBackToLoopback) {
    struct Case {
        Json value;  // null: the key is left out
        std::string host;
        uint16_t port;
        bool warned;
    };
    // The port cases sit on the edges of the range: 65535 is taken, 0 and 65536 are refused. An
    // empty port after the colon, trailing characters as in 80x, a second colon, an empty host,
    // and blanks or semicolons in the host are refused too.
    const Case cases[] = {
        {nullptr, "127.0.0.1", 32886, false},
        {"10.0.0.5", "10.0.0.5", 32886, false},
        {"10.0.0.5:4000", "10.0.0.5", 4000, false},
        {"list-server.lan:65535", "list-server.lan", 65535, false},
        {"list-server.lan:", "127.0.0.1", 32886, true},
        {"list-server.lan:0", "127.0.0.1", 32886, true},
        {"list-server.lan:65536", "127.0.0.1", 32886, true},
        {"list-server.lan:80x", "127.0.0.1", 32886, true},
        {"10.0.0.5:80:81", "127.0.0.1", 32886, true},
        {":4000", "127.0.0.1", 32886, true},
        {"", "127.0.0.1", 32886, true},
        {"a b;rm", "127.0.0.1", 32886, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.value.dump());
        Json d = minimal();
        // A null written into the document would count as a value of the wrong type and bring its
        // own warning, so the key is left out instead.
        if (!k.value.is_null()) d["master_address"] = k.value;
        Loaded r = load(d);
        ASSERT_TRUE(r.config);
        EXPECT_EQ(r.config->master_host_name, k.host);
        EXPECT_EQ(r.config->master_port, k.port);
        // The thirteen warnings of the other missing keys, and one more for a value that does not parse.
        ASSERT_EQ(r.lines.size(), k.warned ? 14u : 13u);
        // The warning about a bad address comes after all the missing-key warnings, which is why
        // it is looked for at the end. The warned cases all hold strings, as get<std::string>()
        // needs.
        if (k.warned) {
            EXPECT_EQ(r.lines.back(), warning("Master server address \"" + k.value.get<std::string>() +
                                              "\" in config is not valid, falling back to \"127.0.0.1\""));
        }
    }
    // A bare port number is not taken as an address. It gets the general wrong-type warning
    // instead of the one that quotes a malformed address.
    Json d = minimal();
    d["master_address"] = 32886;
    Loaded r = load(d);
    EXPECT_EQ(r.lines.back(), warning("Config value of master_address has the wrong type, ignoring it"));
    EXPECT_EQ(r.config->master_host_name, "127.0.0.1");
}

// load_config does not refuse an integer that is too large or negative: it first limits it to 32
// bits and then keeps the low bits that fit the setting. check_config is the one that refuses such
// values.
TEST(Config, IntegersAreCutToTheirWidth) {
    struct Case {
        Json value;
        uint16_t port;
        uint8_t byte;
    };
    // The byte column follows from the same cut: 65616 is 256 * 256 + 80 and leaves 80, and 257
    // leaves 1. The last case is limited to the lowest 32-bit value, 0x80000000, whose low 16 and
    // low 8 bits are all zero, hence 0 for both.
    const Case cases[] = {
        {65616, 80, 80},  // 80 + 65536: only the low 16 bits are the port
        {-1, 65535, 255},
        {257, 257, 1},
        {int64_t(1) << 40, 65535, 255},  // beyond 32 bits: read as the largest 32-bit value
        {-(int64_t(1) << 40), 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.value.dump());
        Json d = minimal();
        // The same number goes into a 16-bit setting, two 8-bit settings and an array element, so
        // all of them are held to the same rule.
        d["port"] = k.value;
        d["master"] = k.value;
        d["gamemode"] = k.value;
        d["team1_color"] = {k.value, 0, 0};
        Loaded r = load(d);
        ASSERT_TRUE(r.config);
        EXPECT_EQ(r.config->port, k.port);
        EXPECT_EQ(r.config->master, k.byte);
        EXPECT_EQ(r.config->gamemode, k.byte);
        EXPECT_EQ(r.config->team1_color[0], k.byte);
    }
}

// An array that is given replaces the default as a whole. The three delays left out become 0 and
// do not keep 10, 30 and 60 from the default, and 300 is cut to a byte: 300 - 256 = 44.
TEST(Config, ShortDelayAndColourArraysReadZeroForMissingElements) {
    Json d = minimal();
    d["periodic_delays"] = {3, 300};
    d["team1_color"] = {7};
    Loaded r = load(d);
    ASSERT_TRUE(r.config);
    EXPECT_EQ(r.config->periodic_delays, (std::array<uint8_t, 5>{3, 44, 0, 0, 0}));
    EXPECT_EQ(r.config->team1_color, (Color{7, 0, 0}));
}

TEST(Config, MessagesOver128CharactersAreLeftOutByIndex) {
    // One text exactly at the limit and one just past it, which pins the limit as 128 kept and 129
    // left out.
    const std::string ok(128, 'a'), over(129, 'b');
    Json d = minimal();
    // The warning names the position in the file's array, counted from 0: the long text is entry 2
    // here and entry 0 of the periodic list. The entries around it keep their order.
    d["welcome_messages"] = {"first", ok, over, "last"};
    d["periodic_messages"] = {over, "only"};
    d["map"] = {std::string(300, 'm')};  // map names are kept whole
    Loaded r = load(d);
    ASSERT_TRUE(r.config);
    EXPECT_EQ(r.config->welcome_messages, (std::vector<std::string>{"first", ok, "last"}));
    EXPECT_EQ(r.config->periodic_messages, std::vector<std::string>{"only"});
    EXPECT_EQ(r.config->map_list, std::vector<std::string>{std::string(300, 'm')});
    // Without this check, size() - 2 below would wrap around to a huge index on a shorter list.
    ASSERT_GE(r.lines.size(), 2u);
    // The lists are built after every other setting, welcome list first.
    EXPECT_EQ(r.lines[r.lines.size() - 2],
              warning("Welcome message in config with index 2 exceeds 128 characters. Please use shorter "
                      "message. IGNORING"));
    EXPECT_EQ(r.lines.back(),
              warning("Periodic message in config with index 0 exceeds 128 characters. Please use shorter "
                      "message. IGNORING"));
}

// Of the names m0 to m299 the first 255 are kept, so the last one left is m254, and one warning
// stands for all 45 dropped names.
TEST(Config, ListsKeepAtMost255Entries) {
    Json d = minimal();
    Json maps = Json::array();
    for (int i = 0; i < 300; ++i) maps.push_back("m" + std::to_string(i));
    d["map"] = maps;
    Loaded r = load(d);
    ASSERT_TRUE(r.config);
    ASSERT_EQ(r.config->map_list.size(), 255u);
    EXPECT_EQ(r.config->map_list.back(), "m254");
    EXPECT_EQ(r.lines.back(), warning("More than 255 entries in map in config, using the first 255"));
}

// A missing required list gives no Config at all, unlike a missing optional key. Just three of the
// thirteen missing-key warnings are expected, so the load has to stop at the list and not go on to
// the settings after it.
TEST(Config, MissingListEndsWithItsErrorAndLooksNoFurther) {
    struct Case {
        Json document;
        const char* error;
        size_t warnings;
    };
    // Both message lists are gone here, yet the expected error names the welcome messages alone:
    // the first missing list ends the load, and the second is not reported.
    Json no_welcome = minimal();
    no_welcome.erase("welcome_messages");
    no_welcome.erase("periodic_messages");
    Json no_periodic = minimal();
    no_periodic.erase("periodic_messages");
    const Case cases[] = {
        {Json(), "Failed to find map name in config", 3},  // no file at all
        {Json::array({1, 2}), "Failed to find map name in config", 3},
        {no_welcome, "Failed to find welcome messages in config", 3},
        {no_periodic, "Failed to find periodic messages in config", 3},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.error);
        Loaded r = load(k.document);
        EXPECT_FALSE(r.config);
        // Compared as a whole, so a second error line would fail the test too.
        EXPECT_EQ(r.errors, std::string("\e[0;31mERROR: ") + k.error + "\e[0;37m\n");
        EXPECT_EQ(r.lines.size(), k.warnings);
    }
}

// A value of the wrong type is not converted: the text 80 and the number 80.5 are no port. Two
// warnings are expected in a row, first that the type is wrong and then the usual one of a missing
// key with its default.
TEST(Config, ValuesOfTheWrongTypeCountAsMissing) {
    struct Case {
        const char* key;
        Json value;
        std::string fallback;  // the warning of the missing key; empty when there is none
    };
    // One bad element spoils a whole array: the colour with "red" in the middle falls back to its
    // default instead of keeping the two good numbers. periodic_delays has an empty fallback text
    // because its default is taken without a missing-key warning.
    const Case cases[] = {
        {"port", "80", "Failed to find port number in config, falling back to 32887"},
        {"port", 80.5, "Failed to find port number in config, falling back to 32887"},
        {"master", nullptr, "Failed to find master variable in config, falling back to 1"},
        {"gamemode", Json::array({1}), "Failed to find gamemode in config, falling back to 0"},
        {"admin_password", 1234, "Failed to find admin password in config, falling back to \"\""},
        {"server_name", Json::object(), "Failed to find server name in config, falling back to \"Tessark Server\""},
        {"team1_color", Json{{"r", 1}},
         "Failed to find team1 color in config, falling back to ((uint8_t[]){255, 0, 0})"},
        {"team2_color", Json::array({0, "red", 0}),
         "Failed to find team2 color in config, falling back to ((uint8_t[]){0, 0, 255})"},
        {"periodic_delays", "often", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.key);
        Json d = minimal();
        d[k.key] = k.value;
        Loaded r = load(d);
        ASSERT_TRUE(r.config);
        std::string type = warning(std::string("Config value of ") + k.key + " has the wrong type, ignoring it");
        auto at = std::find(r.lines.begin(), r.lines.end(), type);
        // Both assertions guard what follows: at + 1 may be formed only if the line was found, and
        // read only if another line comes after it.
        ASSERT_NE(at, r.lines.end());
        if (!k.fallback.empty()) {
            ASSERT_NE(at + 1, r.lines.end());
            EXPECT_EQ(*(at + 1), warning(k.fallback));
        }
    }
    // The loop above looks at the warnings alone. This part checks that the settings really hold
    // the defaults, with two bad keys in one document.
    Json d = minimal();
    d["periodic_delays"] = "often";
    d["team2_color"] = {0, "red", 0};
    Loaded r = load(d);
    EXPECT_EQ(r.config->periodic_delays, (std::array<uint8_t, 5>{1, 5, 10, 30, 60}));
    EXPECT_EQ(r.config->team2_color, (Color{0, 0, 255}));
}

// For a required list a wrong type has the same end as a missing key: an error and no Config. A
// single string is not taken as a list of one.
TEST(Config, RequiredListOfTheWrongTypeIsMissing) {
    for (const char* key : {"map", "welcome_messages", "periodic_messages"}) {
        SCOPED_TRACE(key);
        Json d = minimal();
        d[key] = "hallway";
        Loaded r = load(d);
        EXPECT_FALSE(r.config);
        EXPECT_NE(r.errors.find("ERROR: Failed to find"), std::string::npos);
    }
}

// A bad entry costs only itself, not the list. The index in the warning counts the file's entries,
// skipped ones included: null is reported as 2 although hallway is the only map kept before it.
TEST(Config, EntriesThatAreNotStringsAreSkipped) {
    Json d = minimal();
    d["map"] = {1, "hallway", nullptr};
    d["welcome_messages"] = {"hi", Json::object()};
    d["periodic_messages"] = {Json::array(), "tick"};
    Loaded r = load(d);
    ASSERT_TRUE(r.config);
    EXPECT_EQ(r.config->map_list, std::vector<std::string>{"hallway"});
    EXPECT_EQ(r.config->welcome_messages, std::vector<std::string>{"hi"});
    EXPECT_EQ(r.config->periodic_messages, std::vector<std::string>{"tick"});
    // The missing-key warnings come first, so the last four lines are those of the lists, in the
    // order map, welcome, periodic. Those earlier warnings also ensure that there are four lines
    // to take.
    std::vector<std::string> tail(r.lines.end() - 4, r.lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{
                        warning("Map name in config with index 0 is not a string. IGNORING"),
                        warning("Map name in config with index 2 is not a string. IGNORING"),
                        warning("Welcome message in config with index 1 is not a string. IGNORING"),
                        warning("Periodic message in config with index 0 is not a string. IGNORING"),
                    }));
}

// The lengths 12 and 6 are passed because a std::string made from the bare literal would already
// end at the zero byte, and load_config would never see the rest. The expected results stop at
// that byte, so nothing after it reaches a map name or the server name.
TEST(Config, TextEndsAtAnEmbeddedZero) {
    Json d = minimal();
    d["map"] = {std::string("hall\0../../x", 12)};
    d["server_name"] = std::string("Ni\0ght", 6);
    Loaded r = load(d);
    ASSERT_TRUE(r.config);
    EXPECT_EQ(r.config->map_list, std::vector<std::string>{"hall"});
    EXPECT_EQ(r.config->server_name, "Ni");
}

// A null document is how read_config_file reports failure, for a missing file as for broken JSON.
// load_config treats that null like a file without a map and returns no Config.
TEST(ConfigFile, UnreadableOrInvalidFileGivesNoDocument) {
    EXPECT_TRUE(read_config_file("/nonexistent/config.json").is_null());
    std::string path = testing::TempDir() + "config_test.json";
    for (const char* text : {"{\"map\": [\"a\"]", "", "not json"}) {
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before it is read. Opening it again empties it, so nothing of the previous text
        // is left.
        std::ofstream(path) << text;
        EXPECT_TRUE(read_config_file(path).is_null()) << text;
    }
    // port is written before map on purpose of the check below: an object that sorted its keys
    // would put map first.
    std::ofstream(path) << R"({"port": 5, "map": ["a"]})";
    Json d = read_config_file(path);
    EXPECT_EQ(d["port"], 5);
    // Key order is kept as written.
    EXPECT_EQ(d.begin().key(), "port");
    std::remove(path.c_str());
}

// The JSON library's parser refuses text that is not valid UTF-8, so read_config_file has to do
// more than hand the file to it. These cases require the bytes to come back unchanged.
TEST(ConfigFile, TextsAreBytesInAnyEncoding) {
    std::string path = testing::TempDir() + "config_bytes_test.json";
    struct Case {
        std::string written, read;
    };
    // A one-byte encoding (0xE9 alone), UTF-8 as it stands, and a mix of both.
    for (const Case& c :
         {Case{"Caf\xe9", "Caf\xe9"}, Case{"Caf\xc3\xa9", "Caf\xc3\xa9"}, Case{"\xc3\xa9 \xff", "\xc3\xa9 \xff"}}) {
        std::ofstream(path, std::ios::binary)
            << "{\"map\": [\"" << c.written << "\"], \"server_name\": \"" << c.written << "\"}";
        Json d = read_config_file(path);
        // The message prints the written text and not d.dump(), which by default throws on strings
        // that are not valid UTF-8.
        ASSERT_TRUE(d.is_object()) << c.written;
        EXPECT_EQ(d["server_name"].get<std::string>(), c.read);
        EXPECT_EQ(d["map"][0].get<std::string>(), c.read);
    }
    // Broken JSON stays broken, whatever its bytes.
    std::ofstream(path, std::ios::binary) << "{\"map\": [\"\xe9\"]";
    EXPECT_TRUE(read_config_file(path).is_null());
    std::remove(path.c_str());
}

// Here a number out of range is not cut to fit as the port is: 86401 and -5 both give 0, which
// means off, with a warning. 86400 is the largest value taken.
TEST(Config, LoopStatsIntervalIsOptionalAndChecked) {
    struct Case {
        Json value;
        uint32_t interval;
        bool warned;
    };
    const Case cases[] = {
        {nullptr, 0, false},  // missing: off, silently
        {30, 30, false},     {0, 0, false}, {86400, 86400, false}, {86401, 0, true}, {-5, 0, true}, {"often", 0, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.value.dump());
        Json d = minimal();
        if (!k.value.is_null()) d["loop_stats_interval"] = k.value;
        Loaded r = load(d);
        ASSERT_TRUE(r.config);
        EXPECT_EQ(r.config->loop_stats_interval, k.interval);
        // The document always brings warnings for its other missing keys, so only lines that name
        // this key are counted.
        bool warned = false;
        for (const std::string& line : r.lines)
            warned = warned || line.find("loop_stats_interval") != std::string::npos;
        EXPECT_EQ(warned, k.warned);
    }
}

// Only the integer 0 turns compression off. Any other value tried here leaves it on, and 2 and
// "no" bring a warning as well, so a setting of "no" does not have the effect its text suggests.
TEST(Config, DatagramCompressionIsOnUnlessTurnedOff) {
    struct Case {
        Json value;
        bool on;
        bool warned;
    };
    const Case cases[] = {
        {nullptr, true, false}, {1, true, false}, {0, false, false}, {2, true, true}, {"no", true, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.value.dump());
        Json d = minimal();
        if (!k.value.is_null()) d["compress_datagrams"] = k.value;
        Loaded r = load(d);
        ASSERT_TRUE(r.config);
        EXPECT_EQ(r.config->compress_datagrams, k.on);
        bool warned = false;
        for (const std::string& line : r.lines) warned = warned || line.find("compress_datagrams") != std::string::npos;
        EXPECT_EQ(warned, k.warned);
    }
}

// The three words are matched exactly, so "Always" with a capital falls back to Auto with a
// warning, as a number does.
TEST(Config, LogColourIsAutoUnlessForced) {
    // Taken before the loads, which include Always and Never, and compared at the end to show that
    // none of them changed the log's own setting.
    const LogColour before = log_color();
    struct Case {
        Json value;
        LogColour colour;
        bool warned;
    };
    const Case cases[] = {
        {nullptr, LogColour::Auto, false},  // missing: as the output suits, silently
        {"auto", LogColour::Auto, false},  {"always", LogColour::Always, false}, {"never", LogColour::Never, false},
        {"Always", LogColour::Auto, true}, {"on", LogColour::Auto, true},        {1, LogColour::Auto, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.value.dump());
        Json d = minimal();
        if (!k.value.is_null()) d["log_color"] = k.value;
        Loaded r = load(d);
        ASSERT_TRUE(r.config);
        EXPECT_EQ(r.config->log_color, k.colour);
        bool warned = false;
        for (const std::string& line : r.lines) warned = warned || line.find("log_color") != std::string::npos;
        EXPECT_EQ(warned, k.warned);
    }
    // Reading the settings leaves the log as it is: start-up applies the setting.
    EXPECT_EQ(log_color(), before);
}

namespace {

// The default of a key as its missing-key warning is expected to print it,
// from the key table's own value.
std::string printed_default(const ConfigKey& key) {
    switch (key.kind) {
        case ConfigKind::Integer:
            return std::to_string(key.fallback.number);
        case ConfigKind::Text:
            return "\"" + std::string(key.fallback.text) + "\"";
        case ConfigKind::Bytes: {
            std::string text = "((uint8_t[]){";
            for (size_t i = 0; i < key.max_count; ++i) text += (i ? ", " : "") + std::to_string(key.fallback.bytes[i]);
            return text + "})";
        }
        default:
            return "";
    }
}

// The table's default written out as the key's value in a file.
Json written_default(const ConfigKey& key) {
    switch (key.kind) {
        case ConfigKind::Integer:
            return key.fallback.number;
        case ConfigKind::Text:
            return std::string(key.fallback.text);
        case ConfigKind::Bytes:
            return Json(std::vector<int>(key.fallback.bytes.begin(), key.fallback.bytes.begin() + key.max_count));
        case ConfigKind::Address:
            return std::string(key.fallback.text) + ":" + std::to_string(key.fallback.number);
        case ConfigKind::Object:
            return Json::object();
        case ConfigKind::List:
            break;
    }
    return nullptr;
}

}  // namespace

// For every key of the table: the warning of a missing one prints the
// table's default, and that default is what the setting then holds, the same
// as a file that writes the default out and as a Config made from nothing.
TEST(ConfigKeys, EveryDefaultInTheTableIsTheOneItsWarningPrintsAndTheOneTaken) {
    // A Config made by its own initialisers, with only the map filled in as minimal() gives it.
    // Comparing the loaded ones with it means a default has to be changed in the table and in
    // Config together.
    Config made;
    made.map_list = {"hallway"};
    size_t warned = 0;
    for (const ConfigKey& key : config_keys()) {
        // Lists are required, so they have no default to compare and no load to try without them.
        if (key.kind == ConfigKind::List) continue;
        SCOPED_TRACE(key.name);
        Json without = minimal();
        // If minimal() ever gained this key, the load below would not use the default and the
        // comparison would prove nothing.
        ASSERT_FALSE(without.contains(key.name));
        Loaded missing = load(without);
        ASSERT_TRUE(missing.config);
        const std::string line = key.missing ? warning(std::string("Failed to find ") + key.missing +
                                                       " in config, falling back to " + printed_default(key))
                                             : "";
        if (key.missing) {
            ++warned;
            EXPECT_NE(std::find(missing.lines.begin(), missing.lines.end(), line), missing.lines.end());
        }
        Json with = minimal();
        with[key.name] = written_default(key);
        Loaded given = load(with);
        ASSERT_TRUE(given.config);
        if (key.missing) {
            EXPECT_EQ(std::find(given.lines.begin(), given.lines.end(), line), given.lines.end());
        }
        // Writing the default out must remove the key's own warning and add no other: 12 lines
        // against 13 for the port, and equal counts for a key that is silent when missing.
        EXPECT_EQ(given.lines.size() + (key.missing ? 1 : 0), missing.lines.size());
        EXPECT_TRUE(*missing.config == *given.config);
        EXPECT_TRUE(*missing.config == made);
        // What the table says a file may hold, its own default among it.
        EXPECT_TRUE(check_config(with, "config.json"));
    }
    EXPECT_EQ(warned, 13u);  // the thirteen warnings of a minimal file
}

namespace {

// check_config over a document, with what it logged.
struct Checked {
    bool fits = false;
    std::vector<std::string> lines;  // log lines without their timestamp
    std::string errors;
};

// The counterpart of load() for check_config. The name config.json is passed because the error for
// a document that is not an object mentions it.
Checked check(const Json& document) {
    Checked r;
    LoggedLines logged = logged_by([&] { r.fits = check_config(document, "config.json"); });
    r.lines = std::move(logged.lines);
    r.errors = std::move(logged.errors);
    return r;
}

// The same frame as warning(), in red and with the other level. Errors are looked for in the
// captured error text, warnings in the log lines.
std::string error_line(const std::string& text) { return "\e[0;31mERROR: " + text + "\e[0;37m\n"; }

}  // namespace

// The check is stricter than the load. load_config cuts a port of 65616 to 80 and fills a short
// colour with zeros, while check_config refuses an out-of-range port and a colour of two numbers,
// and quotes the value together with the rule it breaks.
TEST(ConfigCheck, ValuesOfTheWrongTypeOrOutOfRangeAreRefusedWithKeyValueAndRange) {
    struct Case {
        const char* key;
        Json value;
        std::string refusal;  // the error after "Config value of KEY is "; empty: the value fits
    };
    // The range starts at 1, so 0 is refused although it would fit the 16-bit setting.
    const std::string port = "must be an integer from 1 to 65535";
    const std::string colour = "must be an array of 3 integers from 0 to 255";
    // An upper limit rather than an exact count, which is why an empty array of delays fits while
    // a colour needs its three numbers.
    const std::string delays = "must be an array of at most 5 integers from 0 to 255";
    // 2 to the power 63 is one more than a signed 64-bit integer holds, and it must be shown as it
    // stands, not wrapped to a negative number. 80.0 is refused because it is written as a
    // fraction, and a null is refused although leaving the key out is fine. The shortened value
    // keeps 37 characters and adds three dots, 40 in all.
    const Case cases[] = {
        {"port", 1, ""},
        {"port", 65535, ""},
        {"port", 0, "0, " + port},
        {"port", 65536, "65536, " + port},
        {"port", 70000, "70000, " + port},
        {"port", -5, "-5, " + port},
        {"port", uint64_t(1) << 63, "9223372036854775808, " + port},
        {"port", -(int64_t(1) << 40), "-1099511627776, " + port},
        {"port", 80.0, "80.0, " + port},
        {"port", "80", "\"80\", " + port},
        {"port", true, "true, " + port},
        {"port", nullptr, "null, " + port},
        {"master", 0, ""},
        {"master", 2, "2, must be 0 or 1"},
        {"gamemode", 255, ""},
        {"gamemode", 256, "256, must be an integer from 0 to 255"},
        {"team1_color", {0, 128, 255}, ""},
        {"team1_color", {300, 0, 0}, "[300,0,0], " + colour},
        {"team2_color", {-1, 0, 0}, "[-1,0,0], " + colour},
        {"team2_color", {1, 2}, "[1,2], " + colour},
        {"team2_color", {1, 2, 3, 4}, "[1,2,3,4], " + colour},
        {"team1_color", {1, "2", 3}, "[1,\"2\",3], " + colour},
        {"team1_color", "red", "\"red\", " + colour},
        {"periodic_delays", Json::array(), ""},
        {"periodic_delays", {3, 300}, "[3,300], " + delays},
        {"periodic_delays", {1, 2, 3, 4, 5, 6}, "[1,2,3,4,5,6], " + delays},
        {"loop_stats_interval", 86400, ""},
        {"loop_stats_interval", 86401, "86401, must be an integer from 0 to 86400 seconds"},
        {"compress_datagrams", 1, ""},
        {"compress_datagrams", 2, "2, must be 0 or 1"},
        {"compress_datagrams", false, "false, must be 0 or 1"},
        {"server_name", 5, "5, must be a string"},
        {"team2_name", Json::array({"Red"}), "[\"Red\"], must be a string"},
        // Left to load_config, which warns and falls back to the default host.
        {"master_address", "not an address:x", ""},
        {"master_address", 32886, "32886, must be a string"},
        {"map", "hallway", "\"hallway\", must be an array of strings"},
        {"welcome_messages", Json::object(), "{}, must be an array of strings"},
        // Long values are shortened.
        {"server_name", std::vector<int>(30, 100), "[100,100,100,100,100,100,100,100,100,..., must be a string"},
        {"team1_name", 1, "1, must be a string"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.key) + " = " + k.value.dump());
        Json d = minimal();
        d[k.key] = k.value;
        Checked r = check(d);
        EXPECT_EQ(r.fits, k.refusal.empty());
        EXPECT_EQ(r.errors,
                  k.refusal.empty() ? "" : error_line(std::string("Config value of ") + k.key + " is " + k.refusal));
        // A refusal is an error and nothing else: no warning may go with it, and a value that fits
        // leaves no output at all.
        EXPECT_TRUE(r.lines.empty());
    }
}

// Other keys have their value quoted in the error. For a password only the kind of value is named,
// so the text does not end up in the log.
TEST(ConfigCheck, APasswordOfTheWrongTypeIsRefusedWithoutShowingIt) {
    // The array and the object carry a text inside, which a quoted value would print. Comparing
    // the whole error line catches that, and the same goes for the digits of 1234.
    const std::pair<Json, const char*> cases[] = {
        {Json::array({"Open-Sesame"}), "an array"},
        {Json{{"p", "Open-Sesame"}}, "an object"},
        {1234, "a number"},
        {nullptr, "null"},
    };
    for (const char* key :
         {"manager_password", "admin_password", "moderator_password", "guard_password", "trusted_password"}) {
        for (const auto& [value, shown] : cases) {
            SCOPED_TRACE(std::string(key) + " = " + value.dump());
            Json d = minimal();
            d[key] = value;
            Checked r = check(d);
            EXPECT_FALSE(r.fits);
            EXPECT_EQ(r.errors,
                      error_line(std::string("Config value of ") + key + " is " + shown + ", must be a string"));
        }
    }
}

// The check goes on after the first problem. The errors follow the file, with the colour before
// gamemode, whereas load_config reports missing keys in its own order with gamemode first. The
// unknown key is only a warning, so it appears in the lines and not among the errors.
TEST(ConfigCheck, EveryProblemIsNamedInFileOrder) {
    Json d = minimal();
    d["port"] = 70000;
    d["loop_stats_intervall"] = 5;
    d["team1_color"] = {300, 0, 0};
    d["gamemode"] = "ctf";
    Checked r = check(d);
    EXPECT_FALSE(r.fits);
    EXPECT_EQ(r.errors, error_line("Config value of port is 70000, must be an integer from 1 to 65535") +
                            error_line("Config value of team1_color is [300,0,0], must be an array of 3 integers "
                                       "from 0 to 255") +
                            error_line("Config value of gamemode is \"ctf\", must be an integer from 0 to 255"));
    EXPECT_EQ(r.lines,
              std::vector<std::string>{warning("Unknown config key loop_stats_intervall, ignoring it; did you mean "
                                               "loop_stats_interval?")});
}

// Swapped letters, another case, and a missing or extra letter or underscore still lead to a
// suggestion. A shared beginning is not enough: welcome lacks the nine characters of _messages and
// gets none, and neither does ab, which is two edits away from map.
TEST(ConfigCheck, UnknownKeysAreWarnedWithTheNearestKnownOne) {
    struct Case {
        const char* key;
        const char* nearest;  // null: none is near enough to name
    };
    const Case cases[] = {
        {"loop_stats_intervall", "loop_stats_interval"},
        {"prot", "port"},
        {"Port", "port"},
        {"maps", "map"},
        {"gamemod", "gamemode"},
        {"game_mode", "gamemode"},
        {"servername", "server_name"},
        {"team1_colour", "team1_color"},
        {"team_1_name", "team1_name"},
        {"admin_pasword", "admin_password"},
        {"welcome", nullptr},
        {"ab", nullptr},
        {"", nullptr},
        {"colour", nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.key);
        Json d = minimal();
        d[k.key] = 1;
        Checked r = check(d);
        // Old files may carry keys of their own: a warning, and the start goes on.
        EXPECT_TRUE(r.fits);
        EXPECT_EQ(r.errors, "");
        const std::string expected =
            k.nearest ? std::string("Unknown config key ") + k.key + ", ignoring it; did you mean " + k.nearest + "?"
                      : std::string("Unknown config key ") + k.key + ", ignoring it";
        EXPECT_EQ(r.lines, std::vector<std::string>{warning(expected)});
    }
}

// An empty object passes, so this check does not ask for the required lists; load_config gives the
// error when one is missing.
TEST(ConfigCheck, OnlyAnObjectIsASettingsFile) {
    struct Case {
        Json document;
        std::string error;  // empty: passes the check
    };
    const Case cases[] = {
        {Json(), ""},  // no file, or one that did not parse: said already, left to load_config
        {Json::object(), ""},
        {minimal(), ""},
        {Json::array({1, 2}), "Config file config.json holds an array, not an object"},
        {5, "Config file config.json holds a number, not an object"},
        {"map", "Config file config.json holds a string, not an object"},
        {false, "Config file config.json holds a boolean, not an object"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.document.dump());
        Checked r = check(k.document);
        EXPECT_EQ(r.fits, k.error.empty());
        EXPECT_EQ(r.errors, k.error.empty() ? "" : error_line(k.error));
        EXPECT_TRUE(r.lines.empty());
    }
}

// Both numbers count from 1 and point at the byte where parsing failed, or just past the end if
// the text stops too early. In the first broken object that is the closing brace, the tenth byte.
TEST(ConfigFile, JsonErrorsAreGivenWithTheirLineAndColumn) {
    struct Case {
        std::string text;
        const char* place;
    };
    const Case cases[] = {
        {"", "line 1, column 1"},
        {"{\"port\": }", "line 1, column 10"},
        {"{\n  \"port\": 5,\n  \"map\": [\"a\",]\n}", "line 3, column 15"},
        {"{\"port\": 5\n", "line 2, column 1"},
        // Columns count the bytes as they stand, a one-byte encoding's too.
        {"{\"server_name\": \"Caf\xe9\" x}", "line 1, column 24"},
        {"{\"server_name\": \"Caf\xc3\xa9\" x}", "line 1, column 25"},
    };
    const std::string path = testing::TempDir() + "config_place_test.json";
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        std::ofstream(path, std::ios::binary) << k.text;
        // Each capture has to be ended by GetCapturedStderr before the next round begins, since
        // GoogleTest allows only one capture of standard error at a time.
        testing::internal::CaptureStderr();
        EXPECT_TRUE(read_config_file(path).is_null());
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  error_line("Unable to read config file " + path + ": not valid JSON at " + k.place));
    }
    std::remove(path.c_str());
}

// Scripts are kept as pairs of a name and its settings as compact JSON text, so an empty object
// becomes {}.
TEST(Config, ScriptsAreOptionalAndKeepTheirOrderAndSettings) {
    Loaded none = load(minimal());
    ASSERT_TRUE(none.config);
    EXPECT_TRUE(none.config->scripts.empty());
    for (const std::string& line : none.lines) EXPECT_EQ(line.find("script"), std::string::npos) << line;

    Json d = minimal();
    d["scripts"] = Json::object();
    // votekick is written before tdm, so a result sorted by name would fail the comparison. The
    // entry broken holds a number instead of an object: it alone is dropped, with a warning, and
    // the other two stay.
    d["scripts"]["votekick"] = {{"percent", 50}};
    d["scripts"]["tdm"] = Json::object();
    d["scripts"]["broken"] = 3;
    Loaded r = load(d);
    ASSERT_TRUE(r.config);
    using Entry = std::pair<std::string, std::string>;
    EXPECT_EQ(r.config->scripts, (std::vector<Entry>{{"votekick", R"({"percent":50})"}, {"tdm", "{}"}}));
    EXPECT_NE(std::find(r.lines.begin(), r.lines.end(),
                        warning("Settings of script broken in config are not an object, ignoring it")),
              r.lines.end());

    // If the whole value is an array, no script is taken from it, but a Config still results,
    // unlike with a required list of the wrong type.
    Json wrong = minimal();
    wrong["scripts"] = Json::array({"votekick"});
    Loaded w = load(wrong);
    ASSERT_TRUE(w.config);
    EXPECT_TRUE(w.config->scripts.empty());
    EXPECT_NE(
        std::find(w.lines.begin(), w.lines.end(), warning("Config value of scripts has the wrong type, ignoring it")),
        w.lines.end());
}
