// A stand-in for the game-server SDK sidecar, for tests of the reports to
// it: an HTTP server on 127.0.0.1, in a thread of its own, that records
// every request and answers each with the same reply (200 and "{}" unless
// set otherwise). Every wait is bounded by its timeout.
//
//     FakeSdk sdk;
//     server.set_environment("AGONES_SDK_HTTP_PORT", std::to_string(sdk.port()));
//     ... start the server ...
//     ASSERT_TRUE(sdk.wait_for_call("POST /ready", 10s));
//
// Made with Start::BoundOnly, it holds its port without listening, so that
// connections to it are refused, as to a sidecar that has not started yet,
// until listen_now().
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FakeSdk {
  public:
    using Duration = std::chrono::milliseconds;
    enum class Start { Listening, BoundOnly };

    struct Call {
        std::string method, path, body;
        // "POST /ready"
        std::string line() const { return method + " " + path; }
    };

    explicit FakeSdk(Start start = Start::Listening);
    ~FakeSdk();
    FakeSdk(const FakeSdk&) = delete;
    FakeSdk& operator=(const FakeSdk&) = delete;

    bool valid() const { return fd_ >= 0; }
    uint16_t port() const { return port_; }
    // Starts listening and answering (for a stand-in made BoundOnly).
    void listen_now();
    // The bytes every later request is answered with.
    void set_reply(std::string raw);

    std::vector<Call> calls() const;
    // The request lines ("POST /health") in order.
    std::vector<std::string> lines() const;
    // Waits until the condition holds on the calls so far, or the time is up.
    bool wait_until(const std::function<bool(const std::vector<Call>&)>& condition, Duration timeout);
    // Waits until `count` calls with this request line have come.
    bool wait_for_call(const std::string& line, Duration timeout, size_t count = 1);

  private:
    void serve();
    void answer(int connection);

    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Call> calls_;
    std::string reply_;
};
