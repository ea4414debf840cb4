// JSON settings files whose texts are bytes. Texts are single bytes with no
// code-page conversion, so a file written in a one-byte encoding (a Latin-1
// server name, say) must load rather than count as unreadable.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// No settings file nests more than three levels; anything this deep is not
// one. Refused before parsing, so no deep document is ever built (copying,
// walking or printing one would recurse once per level).
constexpr size_t MAX_JSON_DEPTH = 64;

// The deepest nesting of arrays and objects in text, counting brackets
// outside strings; stops counting once past `limit`.
inline size_t json_nesting_depth(std::string_view text, size_t limit = MAX_JSON_DEPTH) {
    size_t depth = 0, deepest = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;  // the escaped character cannot end the string
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > deepest) deepest = depth;
            if (deepest > limit) break;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

namespace json_bytes_detail {

// Undoes the widening below: the two-byte forms of U+0080 to U+00FF become
// their single bytes again.
inline void narrow(std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if ((c == 0xC2 || c == 0xC3) && i + 1 < s.size()) {
            out += char(((c & 0x03) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F));
            ++i;
        } else {
            out += char(c);
        }
    }
    s = std::move(out);
}

template <class J>
void narrow_all(J& value) {
    if (value.is_string()) {
        narrow(value.template get_ref<std::string&>());
    } else if (value.is_structured()) {
        for (auto& element : value) narrow_all(element);
    }
}

template <class J>
J parse_bytes(const std::string& text) {
    J document = J::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!document.is_discarded()) return document;
    std::string wide;
    wide.reserve(text.size() * 2);
    bool high = false;
    for (unsigned char c : text) {
        if (c < 0x80) {
            wide += char(c);
        } else {
            high = true;
            wide += char(0xC0 | (c >> 6));
            wide += char(0x80 | (c & 0x3F));
        }
    }
    if (!high) return document;
    document = J::parse(wide, nullptr, /*allow_exceptions=*/false);
    if (!document.is_discarded()) narrow_all(document);
    return document;
}

}  // namespace json_bytes_detail

// Where text stops being JSON: the line and the column (both from 1) of the
// byte the parser stopped at, counted in the bytes as they stand in the file.
// {0, 0} when it parses.
struct JsonPlace {
    size_t line = 0, column = 0;
};

inline JsonPlace json_syntax_error_place(const std::string& text) {
    // Too deep to be one: not parsed at all.
    if (json_nesting_depth(text) > MAX_JSON_DEPTH) return {};
    // Read as parse_bytes reads it: widened when it holds bytes from 0x80 up,
    // each such byte then taking two.
    std::string wide;
    wide.reserve(text.size() * 2);
    for (unsigned char c : text) {
        if (c < 0x80) {
            wide += char(c);
        } else {
            wide += char(0xC0 | (c >> 6));
            wide += char(0x80 | (c & 0x3F));
        }
    }
    size_t stop = 0;  // in the widened text, from 0
    try {
        const nlohmann::json parsed = nlohmann::json::parse(wide);
        return {};
    } catch (const nlohmann::json::parse_error& e) {
        stop = e.byte > 0 ? e.byte - 1 : 0;
    } catch (const std::exception&) {
        return {};
    }
    JsonPlace place{1, 1};
    for (size_t i = 0, w = 0; i < text.size() && w < stop; ++i) {
        w += static_cast<unsigned char>(text[i]) < 0x80 ? 1 : 2;
        if (text[i] == '\n') {
            ++place.line;
            place.column = 1;
        } else {
            ++place.column;
        }
    }
    return place;
}

// Parses text as JSON; the result is discarded (is_discarded()) when it does
// not parse or nests deeper than MAX_JSON_DEPTH, and error (when given) then
// says which. Text that is not valid UTF-8 is read byte by byte, each byte
// from 0x80 up standing for itself, and its strings keep those bytes.
// Nothing is thrown.
template <class J>
J parse_json_bytes(const std::string& text, std::string* error = nullptr) {
    J discarded(nlohmann::json::value_t::discarded);
    if (json_nesting_depth(text) > MAX_JSON_DEPTH) {
        if (error) *error = "nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels";
        return discarded;
    }
    try {
        J document = json_bytes_detail::parse_bytes<J>(text);
        if (document.is_discarded() && error) *error = "not valid JSON";
        return document;
    } catch (const std::exception&) {
        if (error) *error = "not valid JSON";
        return discarded;
    }
}
