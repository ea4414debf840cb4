// Reading a server's answer to the "HELLOLAN" query, for operator tools. The
// answer comes from the network, so nothing in it is trusted: fields of the
// wrong type are left out and the readable form replaces control characters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

struct QueryAnswer {
    std::optional<std::string> name, map, game_mode, game_version;
    std::optional<int64_t> players_current, players_max;
    nlohmann::ordered_json document;  // the whole object as received
};

// The answer in text; nullopt unless it is a JSON object.
std::optional<QueryAnswer> parse_query_answer(const std::string& text);

// One "key: value" line each for name, map, mode, players and version; "-"
// for what the answer left out.
std::string format_query_answer(const QueryAnswer& answer);

// The received object on one line, every character outside ASCII escaped.
std::string query_answer_json(const QueryAnswer& answer);

// Text fit for a terminal: control characters (C0, DEL and C1) become '?'.
std::string printable(const std::string& text);
