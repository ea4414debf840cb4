#include "forged.h"

#include <arpa/inet.h>
#include <enet/enet.h>
#include <enet/protocol.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

std::vector<uint8_t> connect_datagram(uint32_t connect_id, uint16_t client_peer, uint32_t data) {
    std::vector<uint8_t> bytes;
    const uint16_t field = uint16_t(ENET_PROTOCOL_MAXIMUM_PEER_ID) | uint16_t(ENET_PROTOCOL_HEADER_FLAG_SENT_TIME);
    bytes.insert(bytes.end(), {uint8_t(field >> 8), uint8_t(field), 0, 1});
    ENetProtocolConnect connect{};
    connect.header.command = uint8_t(ENET_PROTOCOL_COMMAND_CONNECT) | uint8_t(ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE);
    connect.header.channelID = 0xFF;
    connect.header.reliableSequenceNumber = ENET_HOST_TO_NET_16(1);
    connect.outgoingPeerID = ENET_HOST_TO_NET_16(client_peer);
    connect.incomingSessionID = 0xFF;
    connect.outgoingSessionID = 0xFF;
    connect.mtu = ENET_HOST_TO_NET_32(1392);
    connect.windowSize = ENET_HOST_TO_NET_32(32768);
    connect.channelCount = ENET_HOST_TO_NET_32(2);
    connect.packetThrottleInterval = ENET_HOST_TO_NET_32(5000);
    connect.packetThrottleAcceleration = ENET_HOST_TO_NET_32(2);
    connect.packetThrottleDeceleration = ENET_HOST_TO_NET_32(2);
    connect.connectID = connect_id;
    connect.data = ENET_HOST_TO_NET_32(data);
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&connect);
    bytes.insert(bytes.end(), raw, raw + sizeof connect);
    return bytes;
}

std::string address_text(uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
           std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

ForgedSources::ForgedSources(uint32_t first, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const uint32_t address = first + uint32_t(i);
        if ((address >> 24) != 127) {
            ok_ = false;  // loopback only
            return;
        }
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            ok_ = false;
            return;
        }
        fds_.push_back(fd);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(address);
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ok_ = false;
            return;
        }
    }
}

ForgedSources::~ForgedSources() {
    for (int fd : fds_) close(fd);
}

bool ForgedSources::send(size_t i, uint16_t port, const std::vector<uint8_t>& bytes) {
    if (fds_.empty()) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sendto(fds_[i % fds_.size()], bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           ssize_t(bytes.size());
}

void ForgedSources::drain(uint64_t& datagrams, uint64_t& bytes) {
    uint8_t buffer[2048];
    for (int fd : fds_) {
        // Bounded: a socket holds no more than its buffer.
        for (int k = 0; k < 4096; ++k) {
            const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0) break;
            ++datagrams;
            bytes += uint64_t(n);
        }
    }
}

ForgedFlood::ForgedFlood(ForgedSources& sources, uint16_t port, double per_second, double seconds, Maker make,
                         bool read_answers)
    : sources_(sources) {
    thread_ = std::thread([=, this] { run(port, per_second, seconds, make, read_answers); });
}

ForgedFlood::~ForgedFlood() { stop(); }

void ForgedFlood::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void ForgedFlood::run(uint16_t port, double per_second, double seconds, Maker make, bool read_answers) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    const Clock::time_point end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    Clock::time_point next_read = start;
    uint64_t n = 0;
    while (!stop_) {
        const Clock::time_point now = Clock::now();
        if (now >= end) break;
        const double elapsed = std::chrono::duration<double>(now - start).count();
        const uint64_t due = uint64_t(elapsed * per_second);
        for (; n < due && !stop_; ++n) {
            const std::vector<uint8_t> bytes = make(n);
            if (sources_.send(size_t(n % sources_.size()), port, bytes)) {
                ++sent_;
                sent_bytes_ += bytes.size();
            } else {
                ++refused_;
            }
        }
        if (read_answers && now >= next_read) {
            uint64_t datagrams = 0, bytes = 0;
            sources_.drain(datagrams, bytes);
            answers_ += datagrams;
            answer_bytes_ += bytes;
            next_read = now + std::chrono::milliseconds(50);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    if (read_answers) {
        uint64_t datagrams = 0, bytes = 0;
        sources_.drain(datagrams, bytes);
        answers_ += datagrams;
        answer_bytes_ += bytes;
    }
}
