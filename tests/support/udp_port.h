// A UDP port on 127.0.0.1, held for as long as the object lives: it takes
// datagrams and never answers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

class LoopbackUdpPort {
  public:
    LoopbackUdpPort() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port_ = ntohs(addr.sin_port);
    }
    ~LoopbackUdpPort() {
        if (fd_ >= 0) close(fd_);
    }
    LoopbackUdpPort(const LoopbackUdpPort&) = delete;
    LoopbackUdpPort& operator=(const LoopbackUdpPort&) = delete;

    uint16_t port() const { return port_; }
    // The datagrams that arrived, without waiting.
    std::vector<std::string> received() {
        std::vector<std::string> got;
        char buf[512];
        for (ssize_t n; (n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) >= 0;) got.emplace_back(buf, size_t(n));
        return got;
    }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};
