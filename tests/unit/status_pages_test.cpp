// The endpoint's answers made from one snapshot: hostile names cleaned and
// escaped in HTML and JSON, the page free of outside resources, the metrics'
// histogram cumulative, and the listening address read from the settings.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "http/address.h"
#include "http/pages.h"

namespace {

// The UTF-8 bytes of U+FFFD, the replacement character that clean_text puts in place of what it
// rejects.
const std::string FFFD = "\xEF\xBF\xBD";

// The snapshot shared by the JSON, HTML and metrics tests. Its values are repeated in their
// expected texts, so a change here must be carried over there.
Snapshot sample() {
    Snapshot s;
    s.sequence = 7;
    s.server_name = "Night <Ops>";
    s.map_name = "hills";
    s.mode = "ctf";
    s.team_names = {"Blue", "Red"};
    s.scores = {3, 9};
    s.score_limit = 10;
    s.match_s = 3725;
    s.players_max = 32;
    // The names cover three dangers: markup, quotes with an ampersand, and a stray byte followed
    // by a control character. Team 255 puts the last player among the spectators.
    s.players = {{.id = 0, .name = "<script>alert(1)</script>", .team = 0, .kills = 4, .deaths = 1, .ping_ms = 12},
                 {.id = 1, .name = "O'Neil \"the\" & co", .team = 1, .kills = 0, .deaths = 2},
                 {.id = 2, .name = std::string("bad\xFF\x01tail", 9), .team = 255}};
    return s;
}

TEST(StatusText, HostileTextIsCleanedToWellFormedUtf8WithoutControls) {
    struct Case {
        std::string in, out;
    };
    // Malformed input gives one replacement for each rejected byte, so the three-byte surrogate
    // becomes three, while a well-formed control such as NEL takes two bytes and becomes one. The
    // literal "a\xFF" is split from "b" because b is a hex digit and would extend the escape. The
    // NUL case passes its length of 5, or the string would end at the NUL.
    const Case cases[] = {
        {"plain name", "plain name"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},                                    // well-formed two-byte character kept
        {"\xE2\x82\xAC\xF0\x9F\x99\x82", "\xE2\x82\xAC\xF0\x9F\x99\x82"},  // three and four bytes kept
        {"a\xFF"
         "b",
         "a" + FFFD + "b"},                               // a byte that starts nothing
        {"\xC3", FFFD},                                   // cut short at the end
        {"\xC0\xAF", FFFD + FFFD},                        // overlong form of '/'
        {"\xED\xA0\x80", FFFD + FFFD + FFFD},             // a surrogate
        {"\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},  // beyond U+10FFFF
        {"bell\x07"
         "nl\n"
         "del\x7F",
         "bell" + FFFD + "nl" + FFFD + "del" + FFFD},
        {"c1\xC2\x85!", "c1" + FFFD + "!"},  // NEL, a C1 control written in UTF-8
        {std::string("nul\0x", 5), "nul" + FFFD + "x"},
    };
    for (const Case& c : cases) EXPECT_EQ(clean_text(c.in), c.out) << c.in;
    // Each special character is escaped once: the ampersands of the entities produced are not
    // escaped again.
    EXPECT_EQ(html_escape("<a href=\"x\">'&'</a>"), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

TEST(StatusJson, CarriesTheMatchAndEveryPlayerByTeamAsCleanText) {
    // The parse throws on malformed JSON, which fails the test. Names are compared after parsing,
    // so they must come back without HTML escapes.
    const auto doc = nlohmann::json::parse(status_json(sample()));
    EXPECT_EQ(doc["sequence"], 7);
    EXPECT_EQ(doc["server"]["name"], "Night <Ops>");
    const auto& match = doc["match"];
    EXPECT_EQ(match["map"], "hills");
    EXPECT_EQ(match["score_limit"], 10);
    EXPECT_EQ(match["seconds"], 3725);
    ASSERT_EQ(match["teams"].size(), 2u);
    EXPECT_EQ(match["teams"][0]["score"], 3);
    EXPECT_EQ(match["teams"][1]["score"], 9);
    // Players are grouped under their team, so index 0 is the first of that team and not a player
    // id. Spectators have a list of their own beside the teams.
    ASSERT_EQ(match["teams"][0]["players"].size(), 1u);
    EXPECT_EQ(match["teams"][0]["players"][0]["name"], "<script>alert(1)</script>");
    EXPECT_EQ(match["teams"][0]["players"][0]["kills"], 4);
    EXPECT_EQ(match["teams"][0]["players"][0]["ping_ms"], 12);
    EXPECT_EQ(match["teams"][1]["players"][0]["name"], "O'Neil \"the\" & co");
    ASSERT_EQ(match["spectators"].size(), 1u);
    EXPECT_EQ(match["spectators"][0]["name"], "bad" + FFFD + FFFD + "tail");
    // sample() sets no picture, and the field is then expected to be null.
    EXPECT_TRUE(doc["picture"].is_null());
}

TEST(StatusHtml, ShowsTheMatchWithNamesAsTextAndNothingFromOutside) {
    Snapshot s = sample();
    auto picture = std::make_shared<MapPicture>();
    // Generation and version together form the picture's query, "4-19", so its address changes
    // whenever either of them does.
    picture->generation = 4, picture->version = 19;
    s.picture = picture;
    const std::string page = status_html(s);
    // The search includes "alert" because the page has a <script> tag of its own, which must not
    // count as a leak of the name.
    EXPECT_EQ(page.find("<script>alert"), std::string::npos);
    EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    EXPECT_NE(page.find("O&#39;Neil &quot;the&quot; &amp; co"), std::string::npos);
    EXPECT_NE(page.find("<title>Night &lt;Ops&gt;</title>"), std::string::npos);
    EXPECT_NE(page.find("<b id=\"score0\">3</b>"), std::string::npos);
    EXPECT_NE(page.find("<b id=\"score1\">9</b>"), std::string::npos);
    // 3725 seconds are 1 hour (3600), 2 minutes (120) and 5 seconds, with minutes and seconds
    // padded to two digits.
    EXPECT_NE(page.find("<span id=\"time\">1:02:05</span>"), std::string::npos);
    EXPECT_NE(page.find("src=\"/map.png?v=4-19\""), std::string::npos);
    EXPECT_NE(page.find("name=\"viewport\""), std::string::npos);
    // One script, the page's own; no address of another host anywhere.
    EXPECT_EQ(page.find("<script", page.find("<script>") + 1), std::string::npos);
    // These are searched for in the whole page, its inline script and styles included, so even a
    // // comment there would fail the test.
    for (const char* outside : {"http:", "https:", "//", "@import", "url("})
        EXPECT_EQ(page.find(outside), std::string::npos) << outside;
}

// Every sample line of a family, in order.
std::vector<std::string> lines_of(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        // On a last line without a newline, end is npos and the huge length is cut by substr to
        // what is left. The step below then moves to the end of the text, which stops the loop.
        const std::string line = text.substr(at, end - at);
        // Looking backwards from position 0 can match only at the start of the line, so this is a
        // test for the prefix.
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

TEST(Metrics, PassHistogramIsCumulativeAndCountersEndInTotal) {
    Snapshot s = sample();
    // Traced through the buckets: 10 µs falls under 50 µs and gives 1, the two of 60 µs fall under
    // 100 µs and give 3, and 3 ms passes the 2 ms bound and gives 4 at 5 ms. The +Inf bucket holds
    // all 5 and must equal the count line.
    for (uint64_t ns : {10'000ull, 60'000ull, 60'000ull, 3'000'000ull, 500'000'000ull}) s.counters.passes.record(ns);
    s.counters.refusals[size_t(Refusal::Banned)] = 2;
    const std::string text = metrics_text(s, 123456);
    const auto buckets = lines_of(text, "tessark_loop_pass_seconds_bucket");
    // One bucket for each bound, and one more for +Inf.
    ASSERT_EQ(buckets.size(), PassHistogram::BOUNDS_NS.size() + 1);
    EXPECT_EQ(buckets.front(), "tessark_loop_pass_seconds_bucket{le=\"5e-05\"} 1");
    EXPECT_EQ(buckets[1], "tessark_loop_pass_seconds_bucket{le=\"0.0001\"} 3");
    EXPECT_EQ(buckets[5], "tessark_loop_pass_seconds_bucket{le=\"0.002\"} 3");
    EXPECT_EQ(buckets[6], "tessark_loop_pass_seconds_bucket{le=\"0.005\"} 4");
    EXPECT_EQ(buckets.back(), "tessark_loop_pass_seconds_bucket{le=\"+Inf\"} 5");
    EXPECT_EQ(lines_of(text, "tessark_loop_pass_seconds_count"),
              std::vector<std::string>{"tessark_loop_pass_seconds_count 5"});
    // The brace in the prefix keeps out families whose names merely begin with tessark_players.
    EXPECT_EQ(lines_of(text, "tessark_players{"),
              (std::vector<std::string>{"tessark_players{team=\"0\"} 1", "tessark_players{team=\"1\"} 1",
                                        "tessark_players{team=\"spectator\"} 1"}));
    // The newline closes the value, so a 20 would not pass for a 2.
    EXPECT_NE(text.find("tessark_connections_refused_total{reason=\"banned\"} 2\n"), std::string::npos);
    EXPECT_NE(text.find("process_resident_memory_bytes 123456\n"), std::string::npos);
    // Each counter family is named for its total, and each family is declared once.
    for (const std::string& type : lines_of(text, "# TYPE ")) {
        // "# TYPE " is seven characters long, so the family name runs from there to the next
        // space.
        const std::string name = type.substr(7, type.find(' ', 7) - 7);
        if (type.ends_with(" counter")) {
            EXPECT_TRUE(name.ends_with("_total")) << name;
        }
        // The first and last finds are the same place only when the declaration occurs once. The
        // space after the name keeps a longer name from matching.
        EXPECT_EQ(text.find("# TYPE " + name + " "), text.rfind("# TYPE " + name + " ")) << name;
    }
}

TEST(HttpAddress, ReadsAnAddressAndPortOrABarePortOnLoopback) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t host;
        uint16_t port;
    };
    // A bare port means loopback. Ports 0 and 65536 are refused, as are an address without a port,
    // a host that is not four numbers up to 255, a host name, and any character left over after
    // the port, even a space.
    const Case cases[] = {
        {"127.0.0.1:8080", true, 0x7F000001, 8080},
        {"8080", true, 0x7F000001, 8080},
        {"0.0.0.0:80", true, 0, 80},
        {"10.1.2.3:65535", true, 0x0A010203, 65535},
        {"", false, 0, 0},
        {"0", false, 0, 0},
        {"65536", false, 0, 0},
        {"127.0.0.1", false, 0, 0},
        {"127.0.0.1:", false, 0, 0},
        {"256.0.0.1:80", false, 0, 0},
        {"1.2.3:80", false, 0, 0},
        {"1.2.3.4.5:80", false, 0, 0},
        {"localhost:80", false, 0, 0},
        {"-1", false, 0, 0},
        {"80 ", false, 0, 0},
        {"1.2.3.4:0080x", false, 0, 0},
    };
    for (const Case& c : cases) {
        const std::optional<HttpAddress> a = parse_http_address(c.text);
        ASSERT_EQ(a.has_value(), c.ok) << c.text;
        // A refused text has no address to compare, so the zeros in those rows are only fillers.
        if (!a) continue;
        EXPECT_EQ(a->host, c.host) << c.text;
        EXPECT_EQ(a->port, c.port) << c.text;
        // An address written out as text must be readable again, checked here by its port.
        EXPECT_EQ(parse_http_address(http_address_text(*a))->port, c.port);
    }
}

}  // namespace
