// The server's command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/options.h"

namespace {

// An empty list is valid and yields the defaults. The ASSERT comes first because reading through
// an empty optional is undefined.
TEST(Options, NoArgumentsRunAsAlways) {
    std::string error;
    std::optional<Options> o = parse_options({}, error);
    ASSERT_TRUE(o.has_value());
    EXPECT_FALSE(o->service);
    EXPECT_FALSE(o->help);
    EXPECT_EQ(o->dir, "");
    EXPECT_EQ(o->config, "config.json");
}

TEST(Options, EachOptionInEitherForm) {
    struct Case {
        std::vector<std::string> args;
        bool service;
        std::string dir, config;
    };
    // Options may come in either order, and a value may follow as its own argument or behind '='.
    const Case cases[] = {
        {{"--service"}, true, "", "config.json"},
        {{"--dir", "/srv/game"}, false, "/srv/game", "config.json"},
        {{"--dir=/srv/game"}, false, "/srv/game", "config.json"},
        {{"--config", "other.json", "--service"}, true, "", "other.json"},
        {{"--config=a=b.json"}, false, "", "a=b.json"},               // only the first '=' separates
        {{"--dir", "x", "--dir", "y"}, false, "y", "config.json"},    // the last one counts
        {{"--dir", "--service"}, false, "--service", "config.json"},  // a value is taken as it stands
    };
    for (const Case& c : cases) {
        std::string error;
        std::optional<Options> o = parse_options(c.args, error);
        ASSERT_TRUE(o.has_value()) << c.args[0] << ": " << error;
        EXPECT_EQ(o->service, c.service) << c.args[0];
        EXPECT_EQ(o->dir, c.dir) << c.args[0];
        EXPECT_EQ(o->config, c.config) << c.args[0];
    }
}

// A failed parse returns nothing and puts the reason in error. An empty value behind '=' counts as
// missing. A flag takes no value, so "--service=yes" is unknown as a whole, and the message quotes
// the full argument.
TEST(Options, MistakesAreRefusedWithTheReason) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--dir"}, "--dir needs a value"},
        {{"--config="}, "--config needs a value"},
        {{"--configs=x"}, "unknown option --configs=x"},
        {{"--service=yes"}, "unknown option --service=yes"},
        {{"config.json"}, "unknown option config.json"},
    };
    for (const auto& [args, reason] : cases) {
        std::string error;
        EXPECT_FALSE(parse_options(args, error).has_value()) << args[0];
        EXPECT_EQ(error, reason);
    }
}

// "-h" is accepted as the short form, and help is reported as a flag in a successful result, not
// as an error. The usage text must also show the value names DIR and FILE.
TEST(Options, HelpNamesEveryOption) {
    std::string error;
    std::optional<Options> o = parse_options({"--service", "-h"}, error);
    ASSERT_TRUE(o.has_value());
    EXPECT_TRUE(o->help);
    for (const char* option : {"--service", "--dir DIR", "--config FILE", "--help"})
        EXPECT_NE(std::string(OPTIONS_USAGE).find(option), std::string::npos) << option;
}

}  // namespace
