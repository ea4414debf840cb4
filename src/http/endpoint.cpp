#include "http/endpoint.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "http/pages.h"

namespace {

// A body shared with the response: the bytes stay alive until the library
// has sent them, however many responses share them.
using Body = std::shared_ptr<const std::string>;

struct Answer {
    unsigned status = MHD_HTTP_OK;
    const char* type = "text/plain; charset=utf-8";
    Body body;
    // The picture's bytes in place of a text body.
    std::shared_ptr<const MapPicture> picture;
    // Set for the picture: which state of the map it shows.
    std::string etag;
};

Body text(const char* s) { return std::make_shared<const std::string>(s); }

// The process's resident memory, from the kernel's page counts.
uint64_t resident_bytes() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long long size = 0, resident = 0;
    const int read = std::fscanf(f, "%llu %llu", &size, &resident);
    std::fclose(f);
    return read == 2 ? uint64_t(resident) * uint64_t(sysconf(_SC_PAGESIZE)) : 0;
}

}  // namespace

// Every callback runs on the endpoint's one thread, so the answers made from
// the snapshot in force are kept for the next requests without a lock: each
// is made once a second at most, however often it is asked for.
struct HttpAnswers {
    const SnapshotBox* box = nullptr;
    std::shared_ptr<const Snapshot> snapshot;
    Body html, json, metrics;
    const Body not_found = text("Not found\n"), starting = text("Starting\n"), no_picture = text("No picture yet\n"),
               not_allowed = text("Method not allowed\n");

    Answer answer_for(std::string_view path) {
        const bool known = path == "/" || path == "/status.json" || path == "/metrics" || path == "/map.png";
        if (!known) return Answer{MHD_HTTP_NOT_FOUND, "text/plain; charset=utf-8", not_found, nullptr, {}};
        std::shared_ptr<const Snapshot> current = box->current();
        if (!current) return Answer{MHD_HTTP_SERVICE_UNAVAILABLE, "text/plain; charset=utf-8", starting, nullptr, {}};
        if (current != snapshot) {
            snapshot = std::move(current);
            html.reset(), json.reset(), metrics.reset();
        }
        if (path == "/") {
            if (!html) html = std::make_shared<const std::string>(status_html(*snapshot));
            return Answer{MHD_HTTP_OK, "text/html; charset=utf-8", html, nullptr, {}};
        }
        if (path == "/status.json") {
            if (!json) json = std::make_shared<const std::string>(status_json(*snapshot));
            return Answer{MHD_HTTP_OK, "application/json", json, nullptr, {}};
        }
        if (path == "/metrics") {
            if (!metrics) metrics = std::make_shared<const std::string>(metrics_text(*snapshot, resident_bytes()));
            return Answer{MHD_HTTP_OK, METRICS_CONTENT_TYPE, metrics, nullptr, {}};
        }
        if (!snapshot->picture)
            return Answer{MHD_HTTP_SERVICE_UNAVAILABLE, "text/plain; charset=utf-8", no_picture, nullptr, {}};
        return Answer{MHD_HTTP_OK, "image/png", nullptr, snapshot->picture,
                      "\"" + std::to_string(snapshot->picture->generation) + "-" +
                          std::to_string(snapshot->picture->version) + "\""};
    }
};

namespace {

// What a response holds on to until the library frees it.
struct Held {
    Body body;
    std::shared_ptr<const MapPicture> picture;
};

void release(void* cls) { delete static_cast<Held*>(cls); }

MHD_Result queue(MHD_Connection* connection, const Answer& answer, bool allow = false) {
    auto held = std::make_unique<Held>(Held{answer.body, answer.picture});
    const uint8_t* data = held->picture ? held->picture->png.data()
                          : held->body  ? reinterpret_cast<const uint8_t*>(held->body->data())
                                        : nullptr;
    const size_t size = held->picture ? held->picture->png.size() : held->body ? held->body->size() : 0;
    // The library only reads the bytes; the response frees what holds them.
    MHD_Response* response =
        MHD_create_response_from_buffer_with_free_callback_cls(size, const_cast<uint8_t*>(data), release, held.get());
    if (!response) return MHD_NO;
    held.release();
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.type);
    // The picture may be kept, but is asked for again with its tag each time:
    // an unchanged map then costs a few header bytes instead of the picture.
    if (!answer.etag.empty()) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_ETAG, answer.etag.c_str());
        MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
    } else {
        MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    }
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    // The page's own style and script only; nothing from elsewhere.
    MHD_add_response_header(response, "Content-Security-Policy",
                            "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
                            "img-src 'self' data:; connect-src 'self'; base-uri 'none'; form-action 'none'");
    if (allow) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    const MHD_Result result = MHD_queue_response(connection, answer.status, response);
    MHD_destroy_response(response);
    return result;
}

// Whether an If-None-Match value names the tag: "*", or the tag in a list
// separated by commas, weak or strong.
bool tag_listed(std::string_view wanted, std::string_view tag) {
    while (!wanted.empty()) {
        const size_t comma = wanted.find(',');
        std::string_view item = wanted.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (item.starts_with("W/")) item.remove_prefix(2);
        if (item == "*" || item == tag) return true;
        if (comma == std::string_view::npos) break;
        wanted.remove_prefix(comma + 1);
    }
    return false;
}

MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                      const char*, size_t* upload_size, void** request_state) {
    auto* context = static_cast<HttpAnswers*>(cls);
    const std::string_view verb(method);
    if (verb != MHD_HTTP_METHOD_GET && verb != MHD_HTTP_METHOD_HEAD)
        return queue(
            connection,
            Answer{MHD_HTTP_METHOD_NOT_ALLOWED, "text/plain; charset=utf-8", context->not_allowed, nullptr, {}}, true);
    // The first call comes with the headers; answering only once the whole
    // request is in lets the connection stay open for the next one.
    static char headers_seen;
    if (!*request_state) {
        *request_state = &headers_seen;
        return MHD_YES;
    }
    // A body is neither wanted nor kept.
    if (*upload_size != 0) {
        *upload_size = 0;
        return MHD_YES;
    }
    // The library answers HEAD with the headers of the same answer and no body.
    Answer answer = context->answer_for(url);
    if (!answer.etag.empty()) {
        const char* wanted = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_IF_NONE_MATCH);
        if (wanted && tag_listed(wanted, answer.etag)) {
            answer.status = MHD_HTTP_NOT_MODIFIED;
            answer.picture.reset();
        }
    }
    return queue(connection, answer);
}

}  // namespace

HttpEndpoint::HttpEndpoint() = default;
HttpEndpoint::~HttpEndpoint() { stop(); }

void HttpEndpoint::DaemonDeleter::operator()(MHD_Daemon* daemon) const {
    if (daemon) MHD_stop_daemon(daemon);
}

bool HttpEndpoint::start(const HttpAddress& address, std::shared_ptr<SnapshotBox> box, std::string& error) {
    stop();
    box_ = std::move(box);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(address.port);
    where.sin_addr.s_addr = htonl(address.host);
    context_ = std::make_unique<HttpAnswers>();
    context_->box = box_.get();
    errno = 0;
    daemon_.reset(MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL, address.port, nullptr, nullptr,
                                   on_request, context_.get(), MHD_OPTION_SOCK_ADDR, &where,
                                   MHD_OPTION_CONNECTION_LIMIT, HTTP_CONNECTIONS, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
                                   HTTP_CONNECTIONS_PER_ADDRESS, MHD_OPTION_CONNECTION_TIMEOUT, HTTP_TIMEOUT_S,
                                   MHD_OPTION_CONNECTION_MEMORY_LIMIT, HTTP_CONNECTION_MEMORY, MHD_OPTION_END));
    if (!daemon_) {
        error = errno ? std::strerror(errno) : "the HTTP library refused to start";
        context_.reset();
        box_.reset();
        return false;
    }
    return true;
}

void HttpEndpoint::stop() {
    daemon_.reset();
    context_.reset();
    box_.reset();
}
