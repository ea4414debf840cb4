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

// A body shared with the responses made of it: the bytes stay alive until
// the library has sent them, however many responses share them.
using Body = std::shared_ptr<const std::string>;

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

struct ResponseDeleter {
    void operator()(MHD_Response* response) const { MHD_destroy_response(response); }
};
// One reference to a response. The library takes its own for each
// connection it queues the response on, so one response made with its
// headers serves every request for the same bytes, and a response dropped
// here lives on until the connections sending it are done.
using Response = std::unique_ptr<MHD_Response, ResponseDeleter>;

// What a response holds on to until the library frees it.
struct Held {
    Body body;
    std::shared_ptr<const MapPicture> picture;
};

void release(void* cls) { delete static_cast<Held*>(cls); }

struct Headers {
    const char* type = "text/plain; charset=utf-8";
    // Set for the picture: which state of the map it shows.
    const char* etag = nullptr;
    bool allow = false;
};

// A response of the body or the picture's bytes (neither: no bytes); null
// when the library cannot make one.
Response make_response(Body body, std::shared_ptr<const MapPicture> picture, const Headers& headers) {
    auto held = std::make_unique<Held>(Held{std::move(body), std::move(picture)});
    const uint8_t* data = held->picture ? held->picture->png.data()
                          : held->body  ? reinterpret_cast<const uint8_t*>(held->body->data())
                                        : nullptr;
    const size_t size = held->picture ? held->picture->png.size() : held->body ? held->body->size() : 0;
    // The library only reads the bytes; the response frees what holds them.
    Response response(
        MHD_create_response_from_buffer_with_free_callback_cls(size, const_cast<uint8_t*>(data), release, held.get()));
    if (!response) return nullptr;
    held.release();
    MHD_Response* r = response.get();
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, headers.type);
    // The picture may be kept, but is asked for again with its tag each time:
    // an unchanged map then costs a few header bytes instead of the picture.
    if (headers.etag) {
        MHD_add_response_header(r, MHD_HTTP_HEADER_ETAG, headers.etag);
        MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
    } else {
        MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    }
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    // The page's own style and script only; nothing from elsewhere.
    MHD_add_response_header(r, "Content-Security-Policy",
                            "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
                            "img-src 'self' data:; connect-src 'self'; base-uri 'none'; form-action 'none'");
    if (headers.allow) MHD_add_response_header(r, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    return response;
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

struct Answer {
    unsigned status = MHD_HTTP_OK;
    MHD_Response* response = nullptr;  // null: none could be made
};

}  // namespace

// Every callback runs on the endpoint's one thread, so the responses made
// from the snapshot in force are kept for the next requests without a lock:
// each is made once a second at most, however often it is asked for, and
// the picture's once for each picture drawn.
struct HttpAnswers {
    const SnapshotBox* box = nullptr;
    std::shared_ptr<const Snapshot> snapshot;
    Response html, json, metrics;
    // The picture the two below show, its tag, and it whole or unchanged (no bytes).
    std::shared_ptr<const MapPicture> picture;
    std::string etag;
    Response picture_full, picture_same;
    const Response not_found = make_response(text("Not found\n"), nullptr, {}),
                   starting = make_response(text("Starting\n"), nullptr, {}),
                   no_picture = make_response(text("No picture yet\n"), nullptr, {}),
                   not_allowed = make_response(text("Method not allowed\n"), nullptr, {.allow = true});

    // The answer to the path; for the picture, unchanged when the request's
    // If-None-Match (null when absent) names its tag.
    Answer answer_for(std::string_view path, const char* if_none_match);

  private:
    // The page's response, made from the snapshot the first time it is asked for.
    template <typename Make>
    Answer page(Response& kept, const char* type, Make make) {
        if (!kept) kept = make_response(std::make_shared<const std::string>(make()), nullptr, {.type = type});
        return Answer{MHD_HTTP_OK, kept.get()};
    }
};

Answer HttpAnswers::answer_for(std::string_view path, const char* if_none_match) {
    const bool known = path == "/" || path == "/status.json" || path == "/metrics" || path == "/map.png";
    if (!known) return Answer{MHD_HTTP_NOT_FOUND, not_found.get()};
    std::shared_ptr<const Snapshot> current = box->current();
    if (!current) return Answer{MHD_HTTP_SERVICE_UNAVAILABLE, starting.get()};
    if (current != snapshot) {
        snapshot = std::move(current);
        html.reset(), json.reset(), metrics.reset();
    }
    const Snapshot& s = *snapshot;
    if (path == "/") return page(html, "text/html; charset=utf-8", [&] { return status_html(s); });
    if (path == "/status.json") return page(json, "application/json", [&] { return status_json(s); });
    if (path == "/metrics")
        return page(metrics, METRICS_CONTENT_TYPE, [&] { return metrics_text(s, resident_bytes()); });
    if (!s.picture) return Answer{MHD_HTTP_SERVICE_UNAVAILABLE, no_picture.get()};
    if (s.picture != picture) {
        picture = s.picture;
        etag = "\"" + std::to_string(picture->generation) + "-" + std::to_string(picture->version) + "\"";
        picture_full.reset(), picture_same.reset();
    }
    const Headers headers{.type = "image/png", .etag = etag.c_str()};
    if (if_none_match && tag_listed(if_none_match, etag)) {
        if (!picture_same) picture_same = make_response(nullptr, nullptr, headers);
        return Answer{MHD_HTTP_NOT_MODIFIED, picture_same.get()};
    }
    if (!picture_full) picture_full = make_response(nullptr, picture, headers);
    return Answer{MHD_HTTP_OK, picture_full.get()};
}

namespace {

MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                      const char*, size_t* upload_size, void** request_state) {
    auto* context = static_cast<HttpAnswers*>(cls);
    const std::string_view verb(method);
    Answer answer{MHD_HTTP_METHOD_NOT_ALLOWED, context->not_allowed.get()};
    if (verb == MHD_HTTP_METHOD_GET || verb == MHD_HTTP_METHOD_HEAD) {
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
        const std::string_view path(url);
        const char* wanted =
            path == "/map.png" ? MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_IF_NONE_MATCH)
                               : nullptr;
        answer = context->answer_for(path, wanted);
    }
    if (!answer.response) return MHD_NO;
    return MHD_queue_response(connection, answer.status, answer.response);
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
