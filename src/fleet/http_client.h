// A small HTTP/1.1 client for a service on this machine's loopback address
// (the game-server SDK beside the server): one request per connection, every
// step bounded in time, the reply read only as far as its status and headers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The most bytes of a reply read before its header block must have ended.
constexpr size_t HTTP_REPLY_HEAD_MAX = 8 * 1024;

struct HttpReply {
    int status = 0;     // the reply's status code; 0 when no reply came
    std::string error;  // why not (connection refused, timed out, ...), when status is 0

    bool ok() const { return status >= 200 && status < 300; }
};

// Sends one request with a JSON body to 127.0.0.1:port and waits, for at most
// `timeout` in all, for the reply's status line and headers.
HttpReply http_loopback_request(uint16_t port, std::string_view method, std::string_view path,
                                std::string_view json_body, std::chrono::milliseconds timeout);

// The status code of a reply's first line ("HTTP/1.1 200 OK"); 0 when the
// line is not one.
int http_status_of(std::string_view head);
