/*
 * Turns one snapshot into the text of the status page, its JSON form and the metrics, keeping
 * nothing between calls. Names pass through utf8_length and is_control inside clean_text, and
 * html_escape builds on that for markup. The page is complete as first sent; its script then
 * fetches the JSON every two seconds and writes the values into elements found by id. The ids in
 * status_html, the keys in status_json and the script must therefore change together. The metrics
 * are written separately through MetricsWriter, one family after another.
 */
#include "http/pages.h"

#include <cinttypes>
#include <cstdio>

#include <nlohmann/json.hpp>

namespace {

constexpr const char* REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

// The length of the well-formed UTF-8 character at s[i], or 0.
size_t utf8_length(std::string_view s, size_t i) {
    // Plain char may be signed, and 0xC2 would then compare as -62, so every byte is read as
    // unsigned.
    const auto byte = [&](size_t k) { return uint8_t(s[k]); };
    const uint8_t b = byte(i);
    size_t n;
    uint32_t cp;
    // ASCII control characters are well-formed too and return 1 here; is_control picks them out
    // afterwards.
    if (b < 0x80) return 1;
    // The lead byte gives the length, and the mask keeps its payload bits. 0x80 to 0xBF only
    // continue a character, 0xC0 and 0xC1 could only start overlong forms, and 0xF5 and up would
    // pass U+10FFFF, so all of these give 0.
    if (b >= 0xC2 && b <= 0xDF)
        n = 2, cp = b & 0x1F;
    else if (b >= 0xE0 && b <= 0xEF)
        n = 3, cp = b & 0x0F;
    else if (b >= 0xF0 && b <= 0xF4)
        n = 4, cp = b & 0x07;
    else
        return 0;
    // A character cut off by the end of the text is malformed. This has to be tested before the
    // loop, which reads up to s[i + n - 1].
    if (i + n > s.size()) return 0;
    // Each continuation byte, 10xxxxxx, adds six bits. E2 82 AC starts with 0x2, becomes 0x82 and
    // ends as 0x20AC, the euro sign.
    for (size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (byte(i + k) & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

// n must be the nonzero length utf8_length gave for this position. Tab and newline count as
// controls as well.
bool is_control(std::string_view s, size_t i, size_t n) {
    const uint8_t b = uint8_t(s[i]);
    if (n == 1) return b < 0x20 || b == 0x7F;
    // U+0080 to U+009F are written C2 80 to C2 9F, so the second byte alone tells them from
    // printable characters such as C2 A0.
    return n == 2 && b == 0xC2 && uint8_t(s[i + 1]) < 0xA0;  // C1
}

using Json = nlohmann::ordered_json;

// The team is left out because the list a player is put in already tells it. The page's script
// reads these keys except id.
Json player_json(const SnapshotPlayer& p) {
    return Json{{"id", p.id},         {"name", clean_text(p.name)}, {"kills", p.kills},
                {"deaths", p.deaths}, {"ping_ms", p.ping_ms},       {"connected_s", p.connected_s}};
}

// Names the state of the map drawn: generation 3, version 17 gives "3-17". The dash keeps 1 and 23
// apart from 12 and 3. The script loads the image again when this key changes, and since it holds
// only digits and a dash, status_html inserts it without escaping.
std::string picture_key(const Snapshot& s) {
    if (!s.picture) return "";
    return std::to_string(s.picture->generation) + "-" + std::to_string(s.picture->version);
}

// Gives the same form as clock() in the script, or times would change their look at the first
// refresh: 65 gives "1:05", 3725 gives "1:02:05".
std::string clock_text(uint64_t seconds) {
    char text[32];
    if (seconds >= 3600)
        std::snprintf(text, sizeof text, "%" PRIu64 ":%02u:%02u", seconds / 3600, unsigned(seconds / 60 % 60),
                      unsigned(seconds % 60));
    else
        std::snprintf(text, sizeof text, "%u:%02u", unsigned(seconds / 60), unsigned(seconds % 60));
    return text;
}

// Rounds to the microsecond: 1234567 ns gives "1.235".
std::string ms_text(uint64_t ns) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", double(ns) / 1e6);
    return text;
}

// One wording for both the first page and the refreshes, which take it from loop.text in the JSON.
// It holds only fixed words and numbers, so the page inserts it unescaped.
std::string loop_text(const Snapshot& s) {
    char text[256];
    // The strings from ms_text are temporaries that live until this call ends, so their c_str()
    // pointers must not be kept beyond it.
    std::snprintf(text, sizeof text,
                  "Loop over the last %u s: %" PRIu64
                  " passes, median %s ms, p99 %s ms, longest %s ms; sending %.0f "
                  "bytes/s",
                  s.loop_seconds, s.loop_passes, ms_text(s.loop_median_ns).c_str(), ms_text(s.loop_p99_ns).c_str(),
                  ms_text(s.loop_longest_ns).c_str(), s.sent_per_s);
    return text;
}

void player_rows(std::string& out, const Snapshot& s, uint32_t team) {
    for (const SnapshotPlayer& p : s.players) {
        if (p.team != team) continue;
        // The cells must keep the order of rows() in the script, which rebuilds the table body.
        // Only the name is free text; the other cells are numbers and need no escaping.
        out += "<tr><td>" + html_escape(p.name) + "</td><td>" + std::to_string(p.kills) + "</td><td>" +
               std::to_string(p.deaths) + "</td><td>" + std::to_string(p.ping_ms) + "</td><td>" +
               clock_text(p.connected_s) + "</td></tr>";
    }
}

// The page's look: one column on a phone, two teams side by side on a wider screen.
constexpr const char* STYLE = R"(
body{font-family:system-ui,sans-serif;margin:0 auto;max-width:60rem;padding:.5rem;background:#15171c;color:#e8e8e8}
h1{font-size:1.4rem;margin:.3rem 0}h2{font-size:1.1rem;margin:.4rem 0}
.score{font-size:1.3rem;margin:.4rem 0}.t0{color:#6ea0ff}.t1{color:#ff7a6a}
.teams{display:grid;grid-template-columns:repeat(auto-fit,minmax(16rem,1fr));gap:.8rem}
table{width:100%;border-collapse:collapse}th,td{text-align:left;padding:.15rem .3rem;border-bottom:1px solid #333}
td:nth-child(n+2),th:nth-child(n+2){text-align:right}
img{width:100%;max-width:512px;image-rendering:pixelated;border:1px solid #333}
.small{color:#aaa;font-size:.85rem}ul{padding-left:1.2rem;margin:.2rem 0}
)";

// Refreshes the page from /status.json every two seconds. Names are only
// ever set as text, never as markup.
constexpr const char* SCRIPT = R"(
(function(){
var $=function(id){return document.getElementById(id);};
function clock(s){var h=Math.floor(s/3600),m=Math.floor(s/60)%60,x=s%60;
return (h?h+':'+(m<10?'0':''):'')+m+':'+(x<10?'0':'')+x;}
function cell(tr,text){var td=document.createElement('td');td.textContent=text;tr.appendChild(td);}
function rows(body,players){while(body.firstChild)body.removeChild(body.firstChild);
players.forEach(function(p){var tr=document.createElement('tr');cell(tr,p.name);cell(tr,p.kills);
cell(tr,p.deaths);cell(tr,p.ping_ms);cell(tr,clock(p.connected_s));body.appendChild(tr);});}
function show(d){var m=d.match;$('server').textContent=d.server.name;document.title=d.server.name;
$('map').textContent=m.map;$('mode').textContent=m.mode;$('time').textContent=clock(m.seconds);
$('limit').textContent=m.score_limit;
[0,1].forEach(function(t){var team=m.teams[t];$('team'+t).textContent=team.name;
$('score'+t).textContent=team.score;$('name'+t).textContent=team.name;rows($('players'+t),team.players);});
var ul=$('spectators');while(ul.firstChild)ul.removeChild(ul.firstChild);
m.spectators.forEach(function(p){var li=document.createElement('li');li.textContent=p.name;ul.appendChild(li);});
if(d.picture&&$('picture').dataset.key!==d.picture){$('picture').dataset.key=d.picture;
$('picture').src='/map.png?v='+encodeURIComponent(d.picture);}
$('loop').textContent=d.loop.text;var f=$('updated');f.dataset.sequence=d.sequence;
f.dataset.refreshed=String(Number(f.dataset.refreshed||0)+1);}
function refresh(){fetch('/status.json',{cache:'no-store'}).then(function(r){return r.json();}).then(show)
.catch(function(){}).then(function(){setTimeout(refresh,2000);});}
refresh();
})();
)";

}  // namespace

std::string clean_text(std::string_view text) {
    std::string out;
    // A starting size only: a bad byte grows into the three bytes of U+FFFD, so the result can be
    // up to three times as long.
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const size_t n = utf8_length(text, i);
        // The zero length is tested first, as is_control needs a real character.
        if (n == 0 || is_control(text, i, n)) {
            out += REPLACEMENT;
            // After a malformed byte the scan moves on by one, so a good character right behind it
            // survives: E2 41 gives U+FFFD and then "A". A control character is skipped whole, so
            // C2 85 gives one replacement, not two.
            i += n ? n : 1;
            continue;
        }
        out.append(text, i, n);
        i += n;
    }
    return out;
}

std::string html_escape(std::string_view text) {
    // Cleaning comes first, so the loop below sees only well-formed UTF-8. There every byte of a
    // longer character is 0x80 or above and cannot be mistaken for one of the five ASCII
    // characters replaced.
    const std::string clean = clean_text(text);
    std::string out;
    out.reserve(clean.size());
    for (char c : clean) {
        // One pass over the input, so the & of a reference just written is not escaped again. Both
        // quotes are covered, which lets the result stand inside a quoted attribute too.
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string status_json(const Snapshot& s) {
    Json teams = Json::array();
    // The position in the array is the team's number; the script reads teams[0] and teams[1].
    for (uint32_t t = 0; t < 2; ++t) {
        Json players = Json::array();
        for (const SnapshotPlayer& p : s.players)
            if (p.team == t) players.push_back(player_json(p));
        teams.push_back(Json{{"name", clean_text(s.team_names[t])}, {"score", s.scores[t]}, {"players", players}});
    }
    // Every team number from 2 up counts as a spectator, including the default of 255, so each
    // player lands in exactly one list. The page and the metrics split players the same way.
    Json spectators = Json::array();
    for (const SnapshotPlayer& p : s.players)
        if (p.team >= 2) spectators.push_back(player_json(p));
    // The library turns a brace list into an object when each element is a pair starting with a
    // string, so a stray element without a key would turn that object into an array.
    Json doc{
        {"sequence", s.sequence},
        {"server", {{"name", clean_text(s.server_name)}, {"uptime_s", s.uptime_s}, {"players_max", s.players_max}}},
        {"match",
         {{"map", clean_text(s.map_name)},
          {"mode", s.mode},
          {"seconds", s.match_s},
          {"score_limit", s.score_limit},
          {"teams", teams},
          {"spectators", spectators}}},
        {"picture", s.picture ? Json(picture_key(s)) : Json(nullptr)},
        {"loop",
         {{"seconds", s.loop_seconds},
          {"passes", s.loop_passes},
          {"median_ms", double(s.loop_median_ns) / 1e6},
          {"p99_ms", double(s.loop_p99_ns) / 1e6},
          {"longest_ms", double(s.loop_longest_ns) / 1e6},
          {"sent_bytes_per_s", s.sent_per_s},
          {"text", loop_text(s)}}},
    };
    // Every text is clean already; replace is a second guard.
    return doc.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string status_html(const Snapshot& s) {
    std::string out;
    out.reserve(8192);
    // Escaped once for its two uses, the title and the heading.
    const std::string name = html_escape(s.server_name);
    out +=
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
        // No icon to fetch.
        "<link rel=\"icon\" href=\"data:,\"><title>";
    out += name + "</title><style>" + STYLE + "</style></head><body>\n";
    out += "<header><h1 id=\"server\">" + name + "</h1><p class=\"small\"><span id=\"map\">" + html_escape(s.map_name) +
           "</span> &middot; <span id=\"mode\">" + html_escape(s.mode) + "</span> &middot; <span id=\"time\">" +
           clock_text(s.match_s) + "</span></p>";
    out += "<p class=\"score\"><span class=\"t0\"><span id=\"team0\">" + html_escape(s.team_names[0]) +
           "</span> <b id=\"score0\">" + std::to_string(s.scores[0]) +
           "</b></span> : <span class=\"t1\"><b id=\"score1\">" + std::to_string(s.scores[1]) +
           "</b> <span id=\"team1\">" + html_escape(s.team_names[1]) +
           "</span></span> <span class=\"small\">(to <span id=\"limit\">" + std::to_string(s.score_limit) +
           "</span>)</span></p></header>\n<main><div class=\"teams\">";
    // Builds the ids name0, players0, name1 and players1, which the script composes from the team
    // number in the same way.
    for (uint32_t t = 0; t < 2; ++t) {
        out += "<section><h2 class=\"t" + std::to_string(t) + "\" id=\"name" + std::to_string(t) + "\">" +
               html_escape(s.team_names[t]) +
               "</h2><table><thead><tr><th>Name</th><th>Kills</th><th>Deaths</th><th>Ping</th><th>Time</th></tr>"
               "</thead><tbody id=\"players" +
               std::to_string(t) + "\">";
        // Rows go inside the tbody, which the script empties and refills; the headings stay
        // because they sit in the thead.
        player_rows(out, s, t);
        out += "</tbody></table></section>";
    }
    out += "</div>\n<section><h2>Spectators</h2><ul id=\"spectators\">";
    for (const SnapshotPlayer& p : s.players)
        if (p.team >= 2) out += "<li>" + html_escape(p.name) + "</li>";
    out +=
        "</ul></section>\n<figure><img id=\"picture\" alt=\"The map from above\" data-key=\"" + picture_key(s) + "\"";
    // Without a picture there is no src, so the browser requests nothing, and the empty data-key
    // differs from any real key, so the script sets src once one arrives. The key in the query
    // changes the address with the map, which keeps an older cached image from being shown.
    if (s.picture) out += " src=\"/map.png?v=" + picture_key(s) + "\"";
    out += "></figure>\n<p class=\"small\" id=\"loop\">" + loop_text(s) + "</p>\n</main>";
    // The script updates data-sequence at each refresh and counts the refreshes in data-refreshed.
    out += "<footer class=\"small\" id=\"updated\" data-sequence=\"" + std::to_string(s.sequence) +
           "\">Refreshes every two seconds.</footer>\n<script>" + SCRIPT + "</script></body></html>\n";
    return out;
}

namespace {

// One metric family at a time: the HELP and TYPE lines, then its samples.
class MetricsWriter {
  public:
    // Keeps a reference and appends to the caller's string, which must outlive the writer.
    explicit MetricsWriter(std::string& out) : out_(out) {}
    // Call once per name, before its samples; the text format wants all lines of a family
    // together.
    void family(const char* name, const char* type, const char* help) {
        out_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    }
    // Seventeen significant digits are enough to read back the same double. Labels go between the
    // braces as given, so the caller writes the quotes and any escaping.
    void sample(const std::string& name, double value, const std::string& labels = "") {
        char number[64];
        std::snprintf(number, sizeof number, "%.17g", value);
        out_ += name + (labels.empty() ? "" : "{" + labels + "}") + " " + number + "\n";
    }
    // Whole numbers have their own overload because a double holds them exactly only up to 2^53.
    void sample(const std::string& name, uint64_t value, const std::string& labels = "") {
        out_ += name + (labels.empty() ? "" : "{" + labels + "}") + " " + std::to_string(value) + "\n";
    }
    void counter(const char* name, const char* help, uint64_t value) {
        family(name, "counter", help);
        sample(name, value);
    }
    // Takes nanoseconds but writes seconds, the unit in the metric names: 1500000000 gives 1.5.
    void counter_s(const char* name, const char* help, uint64_t ns) {
        family(name, "counter", help);
        sample(name, double(ns) / 1e9);
    }
    void gauge(const char* name, const char* help, uint64_t value) {
        family(name, "gauge", help);
        sample(name, value);
    }

  private:
    std::string& out_;
};

}  // namespace

std::string metrics_text(const Snapshot& s, uint64_t resident_bytes) {
    std::string out;
    out.reserve(6144);
    MetricsWriter m(out);
    const ServerCounters& c = s.counters;

    m.family("tessark_players", "gauge", "Players in the game or joining, by team.");
    std::array<uint64_t, 3> by_team{};
    // Team numbers from 2 up share the last slot, which also keeps a value such as 255 from
    // indexing past the array.
    for (const SnapshotPlayer& p : s.players) by_team[p.team < 2 ? p.team : 2]++;
    // All three samples are written even at zero, so a series does not vanish when a team empties.
    m.sample("tessark_players", by_team[0], "team=\"0\"");
    m.sample("tessark_players", by_team[1], "team=\"1\"");
    m.sample("tessark_players", by_team[2], "team=\"spectator\"");
    m.gauge("tessark_players_max", "Players the server takes.", s.players_max);
    m.family("tessark_team_score", "gauge", "Score of each team in the current match.");
    // The cast is needed: a uint32_t converts equally well to double and to uint64_t, and the call
    // would be ambiguous.
    m.sample("tessark_team_score", uint64_t(s.scores[0]), "team=\"0\"");
    m.sample("tessark_team_score", uint64_t(s.scores[1]), "team=\"1\"");
    m.gauge("tessark_match_seconds", "Time since the current map started.", s.match_s);
    m.gauge("tessark_uptime_seconds", "Time since the server started.", s.uptime_s);

    m.counter("tessark_connections_total", "Connections taken in.", c.connects);
    m.counter("tessark_disconnections_total", "Connections ended.", c.disconnects);
    m.family("tessark_connections_refused_total", "counter", "Connections turned away, by reason.");
    // The same index picks the count and its label, so the two arrays must keep the same order.
    for (size_t r = 0; r < REFUSAL_KINDS; ++r)
        m.sample("tessark_connections_refused_total", c.refusals[r],
                 std::string("reason=\"") + REFUSAL_LABELS[r] + "\"");
    m.gauge("tessark_bans", "Entries in the ban list.", s.bans);

    m.counter("tessark_packets_received_total", "Game packets received from players.", c.packets_in);
    m.counter("tessark_packet_received_bytes_total", "Bytes of the game packets received.", c.packet_bytes_in);
    m.counter("tessark_packets_sent_total", "Game packets handed to the transport.", c.packets_out);
    m.counter("tessark_packet_sent_bytes_total", "Bytes of the game packets handed to the transport.",
              c.packet_bytes_out);
    m.counter("tessark_datagrams_received_total", "Datagrams the game socket received.", s.wire.datagrams_in);
    m.counter("tessark_datagrams_sent_total", "Datagrams the game socket sent.", s.wire.datagrams_out);
    m.counter("tessark_network_received_bytes_total", "Bytes the game socket received.", s.wire.bytes_in);
    m.counter("tessark_network_sent_bytes_total", "Bytes the game socket sent.", s.wire.bytes_out);
    m.counter("tessark_packets_rate_limited_total", "Packets dropped by the rate limit of their id.", c.rate_limited);
    m.counter("tessark_flood_disconnects_total", "Connections ended for sending too many packets.", c.flood_drops);

    m.family("tessark_loop_pass_seconds", "histogram", "Length of the server loop's passes.");
    // Histogram buckets are cumulative in this format, while the snapshot counts each bucket
    // apart. Counts of 5, 3 and 1 are written as 5, 8 and 9.
    uint64_t seen = 0;
    for (size_t b = 0; b < PassHistogram::BOUNDS_NS.size(); ++b) {
        seen += c.passes.counts[b];
        char le[32];
        // The bound is given in seconds, so 1000000 ns becomes le="0.001". %g keeps six
        // significant digits, and bounds that agree in those would share a label.
        std::snprintf(le, sizeof le, "le=\"%g\"", double(PassHistogram::BOUNDS_NS[b]) / 1e9);
        m.sample("tessark_loop_pass_seconds_bucket", seen, le);
    }
    // The last count has no finite bound and goes into +Inf. The running sum is then also the
    // value of the _count line, which must equal the +Inf bucket.
    seen += c.passes.counts.back();
    m.sample("tessark_loop_pass_seconds_bucket", seen, "le=\"+Inf\"");
    m.sample("tessark_loop_pass_seconds_sum", double(c.passes.sum_ns) / 1e9);
    m.sample("tessark_loop_pass_seconds_count", seen);

    // Time and steps are both running totals, so the increase of one divided by that of the other
    // gives the mean step time over a period. The tick and map transfer pairs work alike.
    m.counter_s("tessark_physics_seconds_total", "Time spent in physics steps.", c.physics_ns);
    m.counter("tessark_physics_steps_total", "Physics steps run.", c.physics_steps);
    m.counter_s("tessark_tick_seconds_total", "Time spent in the game tick.", c.tick_ns);
    m.counter("tessark_ticks_total", "Game ticks run.", c.ticks);
    m.counter("tessark_map_transfers_total", "Map transfers finished.", c.map_transfers);
    m.counter_s("tessark_map_transfer_seconds_total",
                "Time the finished map transfers took, from the announcement to the last chunk.", c.map_transfer_ns);
    m.counter("tessark_log_lines_dropped_total", "Log lines dropped because the output did not keep up.",
              s.log_lines_dropped);
    m.gauge("process_resident_memory_bytes", "Resident memory size in bytes.", resident_bytes);
    return out;
}
