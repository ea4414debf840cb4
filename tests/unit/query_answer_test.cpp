// Reading a HELLOLAN answer off the network for the query tool.
#include <gtest/gtest.h>

#include "master/query_answer.h"

namespace {

TEST(QueryAnswer, ReadsAndPrintsAServersAnswer) {
    // Written without spaces between tokens, because the last check compares the printed JSON with
    // it byte for byte.
    const std::string text =
        R"({"name":"Alpha","players_current":3,"players_max":32,"map":"hallway","game_mode":"ctf",)"
        R"("game_version":"0.75"})";
    std::optional<QueryAnswer> a = parse_query_answer(text);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(format_query_answer(*a),
              "name:    Alpha\n"
              "map:     hallway\n"
              "mode:    ctf\n"
              "players: 3/32\n"
              "version: 0.75\n");
    EXPECT_EQ(query_answer_json(*a), text);  // keys in the order received
}

TEST(QueryAnswer, OnlyAJsonObjectIsAnAnswer) {
    // The last text is well formed except for the byte 0xFF, which cannot occur in UTF-8.
    for (const char* text : {"", "HI", "[1,2]", "\"name\"", "{\"name\":", "{\"name\":\"\xff\"}"})
        EXPECT_FALSE(parse_query_answer(text).has_value()) << text;
}

TEST(QueryAnswer, FieldsOfTheWrongTypeOrMissingShowAsDashes) {
    // Values are not converted: "3" is a string and 1.5 no whole number, so both counts show a
    // dash. Mode and version are missing, and the unknown key does no harm.
    std::optional<QueryAnswer> a =
        parse_query_answer(R"({"name":7,"players_current":"3","players_max":1.5,"map":null,"extra":true})");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(format_query_answer(*a),
              "name:    -\n"
              "map:     -\n"
              "mode:    -\n"
              "players: -/-\n"
              "version: -\n");
}

TEST(QueryAnswer, ControlCharactersCannotReachTheTerminal) {
    // An escape sequence, a bell, a C1 control (U+009B), a newline and a NUL in the name.
    std::optional<QueryAnswer> a = parse_query_answer(R"({"name":"A\u001b[2Jb\u0007c\u009bd\ne\u0000f Ünï"})");
    ASSERT_TRUE(a.has_value());
    const std::string lines = format_query_answer(*a);
    // Replacement is per character, not per byte: U+009B takes two bytes in UTF-8 but gives one
    // question mark. The printable rest of the escape sequence stays, as do accented letters.
    EXPECT_EQ(lines.substr(0, lines.find('\n')), "name:    A?[2Jb?c?d?e?f Ünï");
    const std::string json = query_answer_json(*a);
    // The JSON form must be printable ASCII throughout, so accented letters are escaped as well.
    for (char c : json) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << int(c);
    EXPECT_NE(json.find("\\u001b[2J"), std::string::npos) << json;
}

}  // namespace
