// Datagrams from forged sources, to test and measure the server's defences:
// UDP sockets, each bound to an address of its own in 127.0.0.0/8 (Linux
// lets a socket bind any of them), that send connect requests or queries to
// a server on 127.0.0.1 and never answer it. Loopback only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// The datagram an ENet client sends to open a connection: header with its
// sent time, then the connect command, as the transport's clients send it.
std::vector<uint8_t> connect_datagram(uint32_t connect_id, uint16_t client_peer = 0, uint32_t data = 3);

// Dotted text of an address in host byte order.
std::string address_text(uint32_t address);

class ForgedSources {
  public:
    // `count` sockets bound to first, first + 1, ... (host byte order, all
    // within 127.0.0.0/8), each on a port of its own.
    ForgedSources(uint32_t first, size_t count);
    ~ForgedSources();
    ForgedSources(const ForgedSources&) = delete;
    ForgedSources& operator=(const ForgedSources&) = delete;

    // False when a socket could not be opened or bound.
    bool ok() const { return ok_; }
    size_t size() const { return fds_.size(); }
    // One datagram from source i to 127.0.0.1:port, without waiting; false
    // when the socket's buffer is full.
    bool send(size_t i, uint16_t port, const std::vector<uint8_t>& bytes);
    // Reads every datagram waiting at the sources; their count and bytes.
    void drain(uint64_t& datagrams, uint64_t& bytes);

  private:
    std::vector<int> fds_;
    bool ok_ = true;
};

// Sends from the sources round robin, at a steady rate, on a thread of its
// own, until stopped or `seconds` have passed. `make(n)` gives the n-th datagram.
class ForgedFlood {
  public:
    using Maker = std::function<std::vector<uint8_t>(uint64_t n)>;
    ForgedFlood(ForgedSources& sources, uint16_t port, double per_second, double seconds, Maker make,
                bool read_answers = false);
    ~ForgedFlood();
    ForgedFlood(const ForgedFlood&) = delete;
    ForgedFlood& operator=(const ForgedFlood&) = delete;

    void stop();
    uint64_t sent() const { return sent_; }
    uint64_t sent_bytes() const { return sent_bytes_; }
    uint64_t refused() const { return refused_; }  // the socket buffer was full
    // What came back to the sources, when they were read.
    uint64_t answers() const { return answers_; }
    uint64_t answer_bytes() const { return answer_bytes_; }

  private:
    void run(uint16_t port, double per_second, double seconds, Maker make, bool read_answers);

    ForgedSources& sources_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> sent_{0}, sent_bytes_{0}, refused_{0}, answers_{0}, answer_bytes_{0};
    std::thread thread_;
};
