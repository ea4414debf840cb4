// The load tool's command line: what it takes, what it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options.h"

namespace {

// Takes the vector by value so that a test can pass a braced list of literals. The list holds the
// arguments alone, with no program name in front.
ParsedOptions parse(std::vector<std::string> args) { return parse_options(args); }

TEST(BotOptions, DefaultsAndEveryOptionInBothSpellings) {
    ParsedOptions d = parse({});
    ASSERT_TRUE(d.options) << d.error;
    EXPECT_EQ(d.options->host, "127.0.0.1");
    EXPECT_EQ(d.options->port, 32887);
    EXPECT_GT(d.options->mix[size_t(Action::Walk)], 0.0);
    EXPECT_EQ(d.options->report_rate, 0.0);

    // Mixes "--name value" with "--name=value" in one call, so a value taken from the wrong
    // argument would shift every option after it.
    ParsedOptions p =
        parse({"--host", "localhost", "--port=4000", "--bots", "32", "--seconds=2.5", "--join-every", "2", "--warmup",
               "1", "--json", "out.json", "--quiet", "--seed", "7", "--map-size", "64,128,32", "--report-rate", "60"});
    ASSERT_TRUE(p.options) << p.error;
    const BotOptions& o = *p.options;
    EXPECT_EQ(o.host, "localhost");
    EXPECT_EQ(o.port, 4000);
    EXPECT_EQ(o.bots, 32);
    EXPECT_DOUBLE_EQ(o.seconds, 2.5);
    EXPECT_DOUBLE_EQ(o.join_every, 2.0);
    EXPECT_DOUBLE_EQ(o.warmup, 1.0);
    EXPECT_EQ(o.json_path, "out.json");
    EXPECT_TRUE(o.quiet);
    EXPECT_EQ(o.seed, 7u);
    EXPECT_EQ(o.map_x, 64);
    EXPECT_EQ(o.map_y, 128);
    EXPECT_EQ(o.map_z, 32);
    EXPECT_DOUBLE_EQ(o.report_rate, 60.0);

    // A help request sets its own flag, and the second call shows that it is still seen after a
    // complete, valid option.
    EXPECT_TRUE(parse({"--help"}).help);
    EXPECT_TRUE(parse({"--bots", "4", "-h"}).help);
}

TEST(BotOptions, MixNamesGetTheirWeightsAndTheRestNothing) {
    ParsedOptions p = parse({"--mix", "walk=2,rejoin=0.5"});
    ASSERT_TRUE(p.options) << p.error;
    // Naming some actions replaces the whole default mix. Each action left out must come back as
    // 0, even one that has a weight by default.
    for (size_t k = 0; k < ACTION_COUNT; ++k) {
        const double expected = k == size_t(Action::Walk) ? 2.0 : k == size_t(Action::Rejoin) ? 0.5 : 0.0;
        EXPECT_DOUBLE_EQ(p.options->mix[k], expected) << ACTION_NAMES[k];
    }
    // The word "none" is a valid mix with all weights zero, whereas an empty mix text is refused
    // below.
    ParsedOptions none = parse({"--mix", "none"});
    ASSERT_TRUE(none.options);
    for (double w : none.options->mix) EXPECT_EQ(w, 0.0);

    // The text the summary prints reads back as the same mix.
    std::string error;
    // The comparison is exact, so mix_text must print each default weight with enough digits to
    // read back as the same double.
    auto again = parse_mix(mix_text(BotOptions().mix), error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(*again, BotOptions().mix);
}

TEST(BotOptions, RefusesWhatItCannotRun) {
    // Several rows sit at the edge of a range: 0 and 65 bots, port 65536, 241 reports. A warmup as
    // long as the run is refused too, as 5 against 5 shows.
    const std::vector<std::vector<std::string>> bad = {
        {"--bots", "0"},
        {"--bots", "65"},
        {"--bots", "4x"},
        {"--bots"},
        {"--seconds", "0"},
        {"--seconds", "nan"},
        {"--seconds", "inf"},
        {"--seconds", "3601"},
        {"--port", "0"},
        {"--port", "65536"},
        {"--port", "-1"},
        {"--host", ""},
        {"--join-every", "0.01"},
        {"--join-every", "-2"},
        {"--warmup", "5", "--seconds", "5"},
        {"--report-rate", "0.5"},
        {"--report-rate", "241"},
        {"--report-rate", "-1"},
        {"--report-rate"},
        {"--mix", "jump=1"},
        {"--mix", "walk"},
        {"--mix", "walk=-1"},
        {"--mix", "walk=1,walk=2"},
        {"--mix", "walk=1,"},
        {"--mix", ""},
        {"--json"},
        {"--map-size", "64,64"},
        {"--map-size", "64,64,0"},
        {"--quiet=yes"},
        {"--frobnicate"},
        {"extra"},
    };
    // A refusal has one form: no options, no help flag and an error text that is not empty. The
    // joined arguments only label a failing row.
    for (const auto& args : bad) {
        ParsedOptions p = parse(args);
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        EXPECT_FALSE(p.options) << joined;
        EXPECT_FALSE(p.help) << joined;
        EXPECT_FALSE(p.error.empty()) << joined;
    }
}

TEST(BotOptions, HelpNamesEveryOptionAndAction) {
    const std::string help = usage_text();
    // This list is kept by hand, so a new option must be added here to be checked.
    for (const char* option : {"--host", "--port", "--bots", "--seconds", "--mix", "--join-every", "--warmup", "--json",
                               "--quiet", "--seed", "--map-size", "--report-rate", "--help"})
        EXPECT_NE(help.find(option), std::string::npos) << option;
    // Actions come from the shared name table, so a new one is covered without a change here.
    for (const char* action : ACTION_NAMES) EXPECT_NE(help.find(action), std::string::npos) << action;
}

}  // namespace
