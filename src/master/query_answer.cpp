/*
 * Turns the text of a server's answer into a QueryAnswer and back into text. parse_query_answer
 * copies the known fields out of the JSON, then keeps the whole object beside them.
 * format_query_answer passes text fields through printable, while query_answer_json dumps the kept
 * object, including keys that have no field of their own.
 */
#include "master/query_answer.h"

namespace {

using nlohmann::ordered_json;

std::optional<std::string> text_field(const ordered_json& doc, const char* key) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<int64_t> count_field(const ordered_json& doc, const char* key) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_number_integer()) return std::nullopt;
    // The parser stores non-negative integers as unsigned, so 2^63 and above are refused before
    // the cast could make them negative. A value such as 12.0 is a float and counts as absent.
    if (it->is_number_unsigned()) {
        const uint64_t u = it->get<uint64_t>();
        if (u > uint64_t(INT64_MAX)) return std::nullopt;
        return int64_t(u);
    }
    return it->get<int64_t>();
}

std::string or_dash(const std::optional<std::string>& s) { return s ? printable(*s) : "-"; }
std::string or_dash(const std::optional<int64_t>& n) { return n ? std::to_string(*n) : "-"; }

}  // namespace

std::optional<QueryAnswer> parse_query_answer(const std::string& text) {
    // With exceptions off, malformed text gives a discarded value instead of a throw.
    ordered_json doc = ordered_json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    QueryAnswer a;
    a.name = text_field(doc, "name");
    a.map = text_field(doc, "map");
    a.game_mode = text_field(doc, "game_mode");
    a.game_version = text_field(doc, "game_version");
    a.players_current = count_field(doc, "players_current");
    a.players_max = count_field(doc, "players_max");
    // Moved last, because the field reads above need doc intact.
    a.document = std::move(doc);
    return a;
}

std::string format_query_answer(const QueryAnswer& a) {
    std::string out;
    out += "name:    " + or_dash(a.name) + "\n";
    out += "map:     " + or_dash(a.map) + "\n";
    out += "mode:    " + or_dash(a.game_mode) + "\n";
    out += "players: " + or_dash(a.players_current) + "/" + or_dash(a.players_max) + "\n";
    out += "version: " + or_dash(a.game_version) + "\n";
    return out;
}

std::string query_answer_json(const QueryAnswer& a) {
    return a.document.dump(-1, ' ', true, ordered_json::error_handler_t::replace);
}

// Works on UTF-8 bytes: C3 A9 passes unchanged, while the pair C2 85 becomes one '?'. A newline
// becomes '?' too, so a name cannot add a line to format_query_answer's output.
std::string printable(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            out += '?';
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            out += '?';  // U+0080 to U+009F, which some terminals act on
            ++i;
        } else {
            out += char(c);
        }
    }
    return out;
}
