// Reloading the settings file while the server runs: what a good file
// changes at once, what waits for the next map or a restart, and that a
// file failing any check leaves everything as it was and says why.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_replies.h"
#include "commands/parser.h"
#include "commands/registry.h"
#include "commands/settings_reload.h"
#include "core/config_reload.h"
#include "fixture.h"
#include "log/log.h"
#include "log/messages.h"
#include "log_lines.h"
#include "run/startup.h"
#include "scratch_dir.h"
#include "world/world.h"

using Json = nlohmann::ordered_json;

namespace {

using Texts = std::vector<std::string>;

// A flat world of 16 x 16 x 16 with its settings file.
void write_map(const ScratchDir& dir, const std::string& name) {
    // Built from a list of characters because the zero bytes would end a string literal early. The
    // cast is needed since 0xFF does not fit a signed char and braces refuse narrowing.
    const std::string column{0, 10, 10, 0, 0x28, 0x40, 0x67, char(0xFF)};
    std::string vxl;
    // The same column 256 times, once for each x and y, matching the map_size written below.
    for (int i = 0; i < 16 * 16; ++i) vxl += column;
    write_text(dir.file(name + ".vxl"), vxl);
    write_text(dir.file(name + ".json"),
               R"({"map_size": [16, 16, 16], "team1_start": [0, 0], "team1_end": [4, 4], "team2_start": [10, 10],
                   "team2_end": [12, 12], "fog_color": [1, 2, 3], "author": "t"})");
}

// Every line of a log as a pipe shows it, without the timestamp.
Texts plain_lines(const std::string& log) {
    // Turns raw log text into lines that tests can compare whole: the timestamp goes first, then
    // piped() converts the rest, then a closing newline is cut if there is one.
    Texts out;
    for (const std::string& line : split_lines(log)) {
        std::string text = piped(line.substr(timestamp_length(line)));
        if (!text.empty() && text.back() == '\n') text.pop_back();
        out.push_back(text);
    }
    return out;
}

// Runs a server on known settings with two players, and collects its log and its error lines
// separately. A test writes a settings file, gives a command and then calls take() to see what was
// said. No settings file exists until the test writes one, since SetUp installs the settings
// straight from the document.
class SettingsReload : public ::testing::Test {
  protected:
    void SetUp() override {
        write_map(dir, "first");
        write_map(dir, "second");
        errors_ = tmpfile();
        // Redirected before the settings are loaded, so that errors from the setup land in the
        // temporary file as well.
        log_set_error_output(errors_);
        t.server.config_path = dir.file("config.json");
        install_settings(t.server, *load_config(running_document()));
        t.server.match.current_map = 0;
        build_command_registry(t.server);
        ann = &t.add_player({.id = 0, .name = "Ann"});
        bob = &t.add_player({.id = 1, .team = 1, .name = "Bob"});
        // Throws away whatever the setup logged, so that a test sees only its own lines.
        take();
    }
    void TearDown() override {
        // The log lets go of the stream before it is closed; writing to a closed FILE is undefined
        // behaviour.
        log_set_error_output(nullptr);
        fclose(errors_);
    }

    // A map is named by its path without an extension; write_map() puts the .vxl and the .json
    // next to each other under that name.
    std::string map(const std::string& name) const { return dir.file(name); }

    // The settings in force at the start of each test: every key given.
    Json running_document() const {
        // Returned by value, so a test edits its own copy. Written out unedited, it equals the
        // running settings and a reload finds nothing changed.
        return Json{{"port", 32887},
                    {"master", 0},
                    {"gamemode", 0},
                    {"map", {map("first")}},
                    {"welcome_messages", {"Hello"}},
                    {"periodic_messages", {"Tick"}},
                    {"manager_password", "boss"},
                    {"admin_password", "old-secret"},
                    {"moderator_password", "mod"},
                    {"guard_password", "guard"},
                    {"trusted_password", ""},
                    {"server_name", "Before"},
                    {"team1_name", "Blue"},
                    {"team2_name", "Red"},
                    {"team1_color", {255, 0, 0}},
                    {"team2_color", {0, 0, 255}},
                    {"periodic_delays", {1, 5, 10, 30, 60}},
                    {"master_address", "127.0.0.1"},
                    {"loop_stats_interval", 0},
                    {"compress_datagrams", 1},
                    {"log_color", "auto"}};
    }
    void write_config(const Json& document) const { write_text(t.server.config_path, document.dump()); }

    // The log and the ERROR lines since the last call, as a pipe shows them.
    struct Logged {
        Texts out, errors;
    };
    // Both parts are emptied by reading them, so each call gives only what came since the one
    // before. Call it before a step whose output is to be checked alone.
    Logged take() {
        Logged r;
        r.out = plain_lines(t.take_log());
        // The log writes to this same stream. Buffered lines must be flushed and the position set
        // back before it can be read from the start.
        fflush(errors_);
        std::string errors;
        rewind(errors_);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, errors_)) > 0) errors.append(buf, n);
        // A new temporary file takes the place of the old one, which empties the record. The log
        // must get the new stream at once, as it still holds the closed one.
        fclose(errors_);
        errors_ = tmpfile();
        log_set_error_output(errors_);
        r.errors = plain_lines(errors);
        return r;
    }
    Texts as_player(Player& player, const std::string& line) {
        // Earlier packets are dropped first, so the result holds only the answers to this line
        // that were sent to this player.
        t.clear_sent();
        run_command_line(t.server, &player, line, false);
        return system_texts(t, player.id);
    }

    ScratchDir dir;
    TestServer t;
    // Both pointers refer to players owned by the server in t; the fixture never frees them.
    Player* ann = nullptr;
    Player* bob = nullptr;

  private:
    FILE* errors_ = nullptr;
};

// Looks for the text anywhere within a line, so callers can leave out the parts that vary.
bool has(const Texts& lines, const std::string& text) {
    for (const std::string& line : lines)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

}  // namespace

TEST(ReloadRules, EveryKeyHasOneRuleAndEachTakesOnlyItsOwnSettings) {
    // The sizes must agree before the loop, which indexes both tables with one counter. The tables
    // must also list the keys in the same order.
    ASSERT_EQ(reload_rules().size(), config_keys().size());
    for (size_t i = 0; i < config_keys().size(); ++i) EXPECT_STREQ(reload_rules()[i].key, config_keys()[i].name);

    // A file in which every setting differs from the defaults.
    Config file;
    // Every field has to differ from its default, or the check after this block fails for its
    // rule. A new setting therefore needs a line here. The map and folder names need not exist,
    // because the values are only compared and copied.
    file.port = 1;
    file.master = 0;
    file.gamemode = 2;
    file.map_list = {"elsewhere"};
    file.welcome_messages = {"w"};
    file.periodic_messages = {"p"};
    file.manager_password = "1";
    file.admin_password = "2";
    file.moderator_password = "3";
    file.guard_password = "4";
    file.trusted_password = "5";
    file.server_name = "s";
    file.team1_name = "t1";
    file.team2_name = "t2";
    file.team1_color = {1, 2, 3};
    file.team2_color = {4, 5, 6};
    file.periodic_delays = {9, 9, 9, 9, 9};
    file.master_host_name = "list.example";
    file.master_port = 7;
    file.loop_stats_interval = 60;
    file.compress_datagrams = false;
    file.log_color = LogColour::Never;
    file.scripts = {{"votekick", "{}"}};
    file.fleet_sdk = true;
    file.journal_max_changes = 5;
    file.record_matches = true;
    file.recording_folder = "elsewhere";
    file.recording_max_megabytes = 5;
    file.http = "127.0.0.1:8080";
    for (const ReloadRule& rule : reload_rules()) EXPECT_TRUE(rule.differs(Config(), file)) << rule.key;

    // For each time, a default Config takes over just the settings of that time. Afterwards those
    // must equal the file and all others must still differ, so a rule that copies a neighbour's
    // field or runs at the wrong time shows up.
    for (ReloadTime when : {ReloadTime::Now, ReloadTime::NextMap, ReloadTime::Restart}) {
        Config running;
        take_settings(running, file, when);
        for (const ReloadRule& rule : reload_rules())
            EXPECT_EQ(rule.differs(running, file), rule.when != when) << rule.key << " at " << int(when);
        // The expected names keep the order of the rule table, which is also the order in which
        // changed_settings() must report them.
        std::vector<std::string> expected;
        for (const ReloadRule& rule : reload_rules())
            if (rule.when == when) expected.push_back(rule.key);
        EXPECT_EQ(changed_settings(Config(), file, when), expected);
    }
    EXPECT_EQ(setting_names({"map", "server_name"}), "map, server_name");
}

TEST_F(SettingsReload, AGoodFileChangesMessagesAndPasswordsNowAndTheRotationAndNamesAtTheNextMap) {
    // Permissions are a bit mask in which the role's number gives the bit.
    bob->permissions = 1u << ROLE_ADMIN;  // logged in with the old password
    Json file = running_document();
    file["welcome_messages"] = {"Welcome back"};
    file["periodic_messages"] = {"New tick", "Second"};
    // Two delays for five places: the remaining three become 0, as checked below.
    file["periodic_delays"] = {2, 3};
    file["admin_password"] = "new-secret";
    file["loop_stats_interval"] = 5;
    file["map"] = {map("first"), map("second")};
    file["server_name"] = "Renamed";
    file["team1_name"] = "Azure-and-more";  // cut to the field's ten characters
    file["team2_color"] = {9, 9, 9};
    file["port"] = 40000;
    file["compress_datagrams"] = 0;
    write_config(file);
    // Any value but 0 will do; the reload has to set it back to 0 because loop_stats_interval
    // changes.
    t.server.next_loop_stats_s = 1234;
    // A copy, to compare with after the reload has changed the running settings.
    const Config before = t.server.config;

    run_command_line(t.server, nullptr, "/reloadconfig", true);
    Logged logged = take();
    EXPECT_EQ(logged.errors, Texts{});
    // One line for each group that has changes. Within a line the names follow the rule table, not
    // the order of the edits above: admin_password comes before periodic_delays although it was
    // edited later.
    const Texts expected = {
        "STATUS: Settings reloaded from " + t.server.config_path,
        "STATUS: Changed now: welcome_messages, periodic_messages, admin_password, periodic_delays, "
        "loop_stats_interval",
        "STATUS: Changed for the next map: map, server_name, team1_name, team2_color",
        "WARNING: Changed, waiting for a restart: port, compress_datagrams",
    };
    EXPECT_EQ(logged.out, expected);

    // A reference, so the checks after the map reset below see the settings as they are then.
    const Config& now = t.server.config;
    EXPECT_EQ(now.welcome_messages, Texts{"Welcome back"});
    EXPECT_EQ(now.periodic_messages, (Texts{"New tick", "Second"}));
    EXPECT_EQ(now.periodic_delays, (std::array<uint8_t, 5>{2, 3, 0, 0, 0}));
    EXPECT_EQ(now.loop_stats_interval, 5u);
    EXPECT_EQ(t.server.next_loop_stats_s, 0u) << "the statistics start afresh";
    // Until the next map: what the players in the game were told stays.
    EXPECT_EQ(now.map_list, before.map_list);
    EXPECT_EQ(now.server_name, "Before");
    EXPECT_EQ(now.team2_color, before.team2_color);
    // Never while running.
    EXPECT_EQ(now.port, 32887);
    EXPECT_TRUE(now.compress_datagrams);

    // The roles still point at the settings, which hold the new passwords.
    EXPECT_EQ(as_player(*ann, "/login admin old-secret"), Texts{"Wrong password"});
    EXPECT_EQ(as_player(*ann, "/login admin new-secret"), Texts{"You logged in as admin"});
    EXPECT_EQ(bob->permissions, 1u << ROLE_ADMIN) << "a role held before the reload is kept";

    // The reset is what moves the staged settings into the running ones. It leaves the port alone,
    // which still waits for a restart, and empties next_map_settings so that they are not applied
    // twice.
    ASSERT_EQ(world_reset(t.server, 32, true), WorldResetOutcome::Ready);
    EXPECT_EQ(now.map_list, (Texts{map("first"), map("second")}));
    EXPECT_EQ(now.server_name, "Renamed");
    EXPECT_EQ(now.team1_name, "Azure-and-");
    EXPECT_EQ(now.team2_color, (Color{9, 9, 9}));
    EXPECT_EQ(now.welcome_messages, Texts{"Welcome back"});
    EXPECT_EQ(now.port, 32887);
    EXPECT_FALSE(t.server.next_map_settings.has_value());
}

TEST_F(SettingsReload, AFileFailingACheckLeavesEverythingAsItWasAndSaysWhy) {
    // One good reload first, so that something is staged for the next map as well.
    Json staged = running_document();
    // The rotation is the only difference, and it belongs to the next map, so this reload leaves a
    // staged copy behind.
    staged["map"] = {map("first"), map("second")};
    write_config(staged);
    run_command_line(t.server, nullptr, "/reloadconfig", true);
    ASSERT_TRUE(t.server.next_map_settings.has_value());
    // Drops the lines of the good reload, or they would be taken for those of the first failing
    // case.
    take();
    // Copies of the running and of the staged settings; a failed reload must leave both equal to
    // these.
    const Config before = t.server.config;
    const Config staged_before = *t.server.next_map_settings;

    const std::string path = t.server.config_path;
    struct Case {
        const char* what;
        std::optional<std::string> text;  // nullopt: no file at all
        std::string reason;
    };
    // Builds a file with one bad value and one good change. If a reload applied the good part
    // before it found the bad one, the welcome message would differ from the copy taken above.
    auto with = [&](const char* key, const Json& value) {
        Json d = running_document();
        d["welcome_messages"] = {"Would be new"};
        d[key] = value;
        return d.dump();
    };
    // A list left out altogether is an error, which is not the same as a list that is present but
    // empty.
    Json no_list = running_document();
    no_list.erase("periodic_messages");
    // The reasons are matched as parts of a line, so the first two can stop where the system's or
    // the parser's own wording begins.
    const Case cases[] = {
        {"no file", std::nullopt, "ERROR: Unable to read config file " + path + ": "},
        {"invalid JSON", std::string(R"({"map": ["first"],)"), " at line 1, column "},
        {"null", std::string("null"), "ERROR: Config file " + path + " holds null, not an object"},
        {"out of range", with("port", 70000),
         "ERROR: Config value of port is 70000, must be an integer from 1 to 65535"},
        {"wrong type", with("admin_password", 5), "ERROR: Config value of admin_password is a number"},
        {"missing list", no_list.dump(), "ERROR: Failed to find periodic messages in config"},
        {"empty rotation", with("map", Json::array()), "ERROR: No maps in the map list"},
        {"bad new map", with("map", {map("first"), map("missing")}),
         "ERROR: Map file " + map("missing") + ".vxl in the map list cannot be read"},
        {"mode refused", with("gamemode", 1), "ERROR: Config value of gamemode is 1, must be 0 (ctf) or 2 (babel)"},
    };
    const std::string summary =
        "ERROR: Settings not reloaded: " + path + " has errors (see the log); the running settings stay";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the file of the previous case; for the case without a text the path then stays
        // empty.
        std::filesystem::remove(path);
        if (c.text) write_text(path, *c.text);
        bob->permissions = 1u << ROLE_MANAGER;
        Texts replies = as_player(*bob, "/reloadconfig");
        Logged logged = take();
        EXPECT_TRUE(has(logged.errors, c.reason)) << testing::PrintToString(logged.errors);
        // Stops here if there are no lines, since back() on an empty vector is undefined.
        ASSERT_FALSE(logged.errors.empty());
        // The summary comes last, after the lines that name the actual faults.
        EXPECT_EQ(logged.errors.back(), summary);
        EXPECT_FALSE(has(logged.out, "Settings reloaded"));
        // The player gets the summary without its first seven characters, "ERROR: ".
        EXPECT_EQ(replies, Texts{summary.substr(7)});
        EXPECT_TRUE(t.server.config == before);
        // Must hold before the next line reads the optional.
        ASSERT_TRUE(t.server.next_map_settings.has_value());
        EXPECT_TRUE(*t.server.next_map_settings == staged_before);
    }
    // After all the failed files the old password still opens the role, so the login still works
    // from the running settings.
    EXPECT_EQ(as_player(*ann, "/login admin old-secret"), Texts{"You logged in as admin"});
}

TEST_F(SettingsReload, OnlyMapsNewToTheRotationAreReadAgain) {
    // The map in place went bad on disk: the reset that loads it again says
    // so, not a reload that keeps it.
    std::filesystem::remove(map("first") + ".vxl");
    // This file still lists the first map, whose .vxl is now gone. For a map new to the rotation
    // that would fail the reload, as the test above shows.
    Json file = running_document();
    file["welcome_messages"] = {"Still here"};
    write_config(file);
    run_command_line(t.server, nullptr, "/reloadconfig", true);
    Logged logged = take();
    EXPECT_EQ(logged.errors, Texts{});
    EXPECT_EQ(t.server.config.welcome_messages, Texts{"Still here"});

    // A map staged by one reload is not read again by the next one either.
    file["map"] = {map("first"), map("second")};
    write_config(file);
    run_command_line(t.server, nullptr, "/reloadconfig", true);
    // Removed after it was staged but before the next reload. That reload must go by the staged
    // rotation as well as the running one to know that this map is not new.
    std::filesystem::remove(map("second") + ".vxl");
    file["welcome_messages"] = {"Once more"};
    write_config(file);
    run_command_line(t.server, nullptr, "/reloadconfig", true);
    // Covers both reloads since the last call, so neither may have logged an error. The new
    // welcome message then shows that the last one took effect.
    logged = take();
    EXPECT_EQ(logged.errors, Texts{});
    EXPECT_EQ(t.server.config.welcome_messages, Texts{"Once more"});
}

TEST_F(SettingsReload, TheAnswerGoesToThePlayerOrTheSocketAndOnlyStaffMayAsk) {
    // The file equals the running settings, so a reload that is allowed has nothing to change and
    // says so.
    write_config(running_document());
    EXPECT_EQ(as_player(*ann, "/reloadconfig"), Texts{"You do not have permissions to use this command"});
    // Shows that the refused command did not reload anything, and empties the log for the
    // comparison below.
    EXPECT_FALSE(has(take().out, "Settings reloaded"));

    ann->permissions = 1u << ROLE_ADMIN;
    const Texts unchanged = {"Settings reloaded from " + t.server.config_path, "No setting changed"};
    EXPECT_EQ(as_player(*ann, "/reloadconfig"), unchanged);
    // The log has the same two lines as the player, each with its level in front.
    EXPECT_EQ(take().out, (Texts{"STATUS: " + unchanged[0], "STATUS: " + unchanged[1]}));

    // Through the control socket: the client gets the lines that the log has.
    Json file = running_document();
    // One setting that changes at once and one that waits for a restart. Nothing waits for the
    // next map, so no line for that group is expected.
    file["guard_password"] = "changed";
    file["port"] = 1;
    write_config(file);
    // Made before the command runs, so that the replies are collected here.
    ReplyCapture capture;
    run_command_line(t.server, nullptr, "/reloadconfig", true);
    const Texts lines = {"Settings reloaded from " + t.server.config_path, "Changed now: guard_password",
                         "Changed, waiting for a restart: port"};
    EXPECT_EQ(capture.lines(), lines);
    EXPECT_EQ(take().out, (Texts{"STATUS: " + lines[0], "STATUS: " + lines[1], "WARNING: " + lines[2]}));
}

TEST_F(SettingsReload, TheReadOffTheLoopEndsTheSameWay) {
    Json file = running_document();
    // An empty list is a valid value for the messages, while an empty map rotation is refused.
    file["periodic_messages"] = Json::array();
    write_config(file);
    // Reading and applying are two steps: the job reads the file, and finish_settings_read() puts
    // the result into the running settings.
    std::shared_ptr<SettingsReadJob> job = start_settings_read(t.server);
    ASSERT_TRUE(job->done());  // the tests' jobs run at once
    EXPECT_TRUE(t.server.config.periodic_messages == Texts{"Tick"}) << "nothing changes before the pass takes it";
    finish_settings_read(t.server, *job);
    EXPECT_EQ(t.server.config.periodic_messages, Texts{});
    EXPECT_TRUE(has(take().out, "STATUS: Changed now: periodic_messages"));

    // A document cut off after its first character, to send a failed read through the same two
    // steps.
    write_text(t.server.config_path, "{");
    job = start_settings_read(t.server);
    ASSERT_TRUE(job->done());
    finish_settings_read(t.server, *job);
    Logged logged = take();
    EXPECT_TRUE(has(logged.errors, "Settings not reloaded"));
    // Still the empty list from the first half: the failed job neither brought back the old
    // message nor changed anything else in this list.
    EXPECT_EQ(t.server.config.periodic_messages, Texts{});
}
