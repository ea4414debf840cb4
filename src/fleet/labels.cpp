#include "fleet/labels.h"

namespace {

bool letter_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Bytes of other sets (a name in the game's own code page, UTF-8) are
// replaced byte by byte: the value stays within the length it was cut to.
char name_char(char c) { return letter_or_digit(c) || c == '-' ? c : '_'; }

std::string trimmed(std::string text) {
    size_t first = 0;
    while (first < text.size() && !letter_or_digit(text[first])) ++first;
    size_t end = text.size();
    while (end > first && !letter_or_digit(text[end - 1])) --end;
    return text.substr(first, end - first);
}

}  // namespace

std::string player_list_label(const std::vector<std::string>& names) {
    std::string value;
    for (const std::string& name : names) {
        std::string part;
        for (char c : name) part += name_char(c);
        const size_t needed = part.size() + (value.empty() ? 0 : 1);
        // Whole names only: a cut one would read as some other player.
        if (value.size() + needed > LABEL_VALUE_MAX) break;
        if (!value.empty()) value += '.';
        value += part;
    }
    return trimmed(std::move(value));
}
