#include "http/endpoint.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "http/pages.h"

namespace {

struct Answer {
    unsigned status = MHD_HTTP_OK;
    const char* type = "text/plain; charset=utf-8";
    std::string body;
};

// The process's resident memory, from the kernel's page counts.
uint64_t resident_bytes() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long long size = 0, resident = 0;
    const int read = std::fscanf(f, "%llu %llu", &size, &resident);
    std::fclose(f);
    return read == 2 ? uint64_t(resident) * uint64_t(sysconf(_SC_PAGESIZE)) : 0;
}

Answer answer_for(std::string_view path, const std::shared_ptr<const Snapshot>& snapshot) {
    const bool known = path == "/" || path == "/status.json" || path == "/metrics" || path == "/map.png";
    if (!known) return Answer{MHD_HTTP_NOT_FOUND, "text/plain; charset=utf-8", "Not found\n"};
    if (!snapshot) return Answer{MHD_HTTP_SERVICE_UNAVAILABLE, "text/plain; charset=utf-8", "Starting\n"};
    if (path == "/") return Answer{MHD_HTTP_OK, "text/html; charset=utf-8", status_html(*snapshot)};
    if (path == "/status.json") return Answer{MHD_HTTP_OK, "application/json", status_json(*snapshot)};
    if (path == "/metrics") return Answer{MHD_HTTP_OK, METRICS_CONTENT_TYPE, metrics_text(*snapshot, resident_bytes())};
    if (!snapshot->picture)
        return Answer{MHD_HTTP_SERVICE_UNAVAILABLE, "text/plain; charset=utf-8", "No picture yet\n"};
    const std::vector<uint8_t>& png = snapshot->picture->png;
    return Answer{MHD_HTTP_OK, "image/png", std::string(png.begin(), png.end())};
}

MHD_Result queue(MHD_Connection* connection, const Answer& answer, bool allow = false) {
    MHD_Response* response = MHD_create_response_from_buffer(answer.body.size(), const_cast<char*>(answer.body.data()),
                                                             MHD_RESPMEM_MUST_COPY);
    if (!response) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.type);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    // The page's own style and script only; nothing from elsewhere.
    MHD_add_response_header(response, "Content-Security-Policy",
                            "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
                            "img-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'none'");
    if (allow) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    const MHD_Result result = MHD_queue_response(connection, answer.status, response);
    MHD_destroy_response(response);
    return result;
}

MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                      const char*, size_t* upload_size, void**) {
    const auto* box = static_cast<const SnapshotBox*>(cls);
    // A body is neither wanted nor kept.
    if (*upload_size != 0) {
        *upload_size = 0;
        return MHD_YES;
    }
    const std::string_view verb(method);
    if (verb != MHD_HTTP_METHOD_GET && verb != MHD_HTTP_METHOD_HEAD)
        return queue(connection,
                     Answer{MHD_HTTP_METHOD_NOT_ALLOWED, "text/plain; charset=utf-8", "Method not allowed\n"}, true);
    // The library answers HEAD with the headers of the same answer and no body.
    return queue(connection, answer_for(url, box->current()));
}

}  // namespace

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
    errno = 0;
    daemon_.reset(MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL, address.port, nullptr, nullptr,
                                   on_request, box_.get(), MHD_OPTION_SOCK_ADDR, &where, MHD_OPTION_CONNECTION_LIMIT,
                                   HTTP_CONNECTIONS, MHD_OPTION_PER_IP_CONNECTION_LIMIT, HTTP_CONNECTIONS_PER_ADDRESS,
                                   MHD_OPTION_CONNECTION_TIMEOUT, HTTP_TIMEOUT_S, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
                                   HTTP_CONNECTION_MEMORY, MHD_OPTION_END));
    if (!daemon_) {
        error = errno ? std::strerror(errno) : "the HTTP library refused to start";
        box_.reset();
        return false;
    }
    return true;
}

void HttpEndpoint::stop() {
    daemon_.reset();
    box_.reset();
}
