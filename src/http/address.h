// Where the HTTP endpoint listens, as config.json's "http" gives it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct HttpAddress {
    uint32_t host = 0x7F000001;  // IPv4, in host order; loopback unless given
    uint16_t port = 0;
};

// "a.b.c.d:port", or a bare "port" for loopback. Nothing for text of any
// other form, or a port of 0 or above 65535.
std::optional<HttpAddress> parse_http_address(std::string_view text);
// "a.b.c.d:port".
std::string http_address_text(const HttpAddress& address);
