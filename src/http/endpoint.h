// The HTTP endpoint: one thread of its own, serving every connection from an
// event loop, reading only the published snapshot, so that no request takes
// the server lock or holds up a pass.
#pragma once

#include <memory>
#include <string>

#include "http/address.h"
#include "http/snapshot.h"

struct MHD_Daemon;
// The answers made from the snapshot in force (http/endpoint.cpp).
struct HttpAnswers;

// Limits that keep many or slow clients from costing more than a little
// memory and one thread's time.
constexpr unsigned HTTP_CONNECTIONS = 512;
constexpr unsigned HTTP_CONNECTIONS_PER_ADDRESS = 64;
constexpr unsigned HTTP_TIMEOUT_S = 10;
// Per connection; a request whose line and headers do not fit is refused.
constexpr size_t HTTP_CONNECTION_MEMORY = 32 * 1024;

class HttpEndpoint {
  public:
    HttpEndpoint();
    ~HttpEndpoint();
    HttpEndpoint(const HttpEndpoint&) = delete;
    HttpEndpoint& operator=(const HttpEndpoint&) = delete;

    // Listens on the address and serves what the box holds. False, with the
    // system's reason in error, when it cannot.
    bool start(const HttpAddress& address, std::shared_ptr<SnapshotBox> box, std::string& error);
    // Closes every connection and joins the thread.
    void stop();

  private:
    struct DaemonDeleter {
        void operator()(MHD_Daemon* daemon) const;
    };
    std::shared_ptr<SnapshotBox> box_;
    std::unique_ptr<HttpAnswers> context_;
    // Declared last, so that its thread is stopped before what it uses goes.
    std::unique_ptr<MHD_Daemon, DaemonDeleter> daemon_;
};
