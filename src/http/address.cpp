/*
 * Converts between address text and a host-order IPv4 number with a port; parsing sends each octet
 * and the port through one strict decimal reader, so signs, spaces and empty parts fail.
 */
#include "http/address.h"

namespace {

// A decimal number of at most `digits` digits, no larger than max.
std::optional<uint32_t> decimal(std::string_view text, size_t digits, uint32_t max) {
    // The length cap also prevents overflow: five digits reach at most 99999 before the max test.
    if (text.empty() || text.size() > digits) return std::nullopt;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + uint32_t(c - '0');
    }
    if (value > max) return std::nullopt;
    return value;
}

}  // namespace

std::optional<HttpAddress> parse_http_address(std::string_view text) {
    HttpAddress address;
    const size_t colon = text.rfind(':');
    if (colon != std::string_view::npos) {
        std::string_view host = text.substr(0, colon);
        uint32_t value = 0;
        for (int part = 0; part < 4; ++part) {
            // The last part takes all that remains, so "1.2.3.4.5" leaves "4.5", whose dot decimal
            // refuses.
            const size_t dot = part < 3 ? host.find('.') : host.size();
            if (dot == std::string_view::npos) return std::nullopt;
            const std::optional<uint32_t> octet = decimal(host.substr(0, dot), 3, 255);
            if (!octet) return std::nullopt;
            value = value << 8 | *octet;
            host.remove_prefix(part < 3 ? dot + 1 : dot);
        }
        address.host = value;
        text.remove_prefix(colon + 1);
    }
    // Without a colon, text is still the whole input.
    const std::optional<uint32_t> port = decimal(text, 5, 65535);
    if (!port || *port == 0) return std::nullopt;
    address.port = uint16_t(*port);
    return address;
}

std::string http_address_text(const HttpAddress& a) {
    return std::to_string(a.host >> 24) + "." + std::to_string(a.host >> 16 & 0xFF) + "." +
           std::to_string(a.host >> 8 & 0xFF) + "." + std::to_string(a.host & 0xFF) + ":" + std::to_string(a.port);
}
