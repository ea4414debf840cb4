// JSON settings files whose texts are bytes. Texts are single bytes with no
// code-page conversion, so a file written in a one-byte encoding (a Latin-1
// server name, say) must load rather than count as unreadable.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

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

}  // namespace json_bytes_detail

// Parses text as JSON; the result is discarded (is_discarded()) when it does
// not parse. Text that is not valid UTF-8 is read byte by byte, each byte
// from 0x80 up standing for itself, and its strings keep those bytes.
template <class J>
J parse_json_bytes(const std::string& text) {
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
    if (!document.is_discarded()) json_bytes_detail::narrow_all(document);
    return document;
}
