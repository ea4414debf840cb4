// A small HTTP/1.0 client for end-to-end tests of the status endpoint, on
// loopback only; every call is bounded by its timeout.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

struct HttpReply {
    bool answered = false;  // a status line came back
    int status = 0;
    std::string head;  // the status line and headers
    std::string body;
    // The value of a header (name without the colon, any case), or nothing.
    std::optional<std::string> header(const std::string& name) const;
};

// Sends the bytes as they are to 127.0.0.1:port and reads until the server
// closes or the timeout passes.
HttpReply http_exchange(uint16_t port, const std::string& request,
                        std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
// A request of that method for the path, with Connection: close.
HttpReply http_request(uint16_t port, const std::string& method, const std::string& path);
// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t free_tcp_port();
