#pragma once
// A scripted TWS peer on a loopback port, for the client's and the connect's tests: one
// accepted connection, a script run on it in its own thread, every wait bounded.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ibkr/tws/framing.hpp"

namespace qvdesk::test {

using Fields = std::vector<std::string>;

inline constexpr int k_wait_ms = 5000;  // bound of every wait of the peer

// The server end of one accepted connection.
class Peer {
public:
    explicit Peer(int fd) : fd_(fd) {}

    // Reads exactly n raw bytes; empty on end of stream or time-out.
    std::string read_raw(std::size_t n) {
        std::string out;
        while (out.size() < n) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, k_wait_ms) <= 0) return {};
            char buf[4096];
            const auto got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
            if (got <= 0) return {};
            out.append(buf, static_cast<std::size_t>(got));
        }
        return out;
    }

    std::optional<Fields> read_frame() {
        const auto len = read_raw(4);
        if (len.size() != 4) return std::nullopt;
        const auto* p = reinterpret_cast<const unsigned char*>(len.data());
        const std::size_t n = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) |
                              (std::size_t{p[2]} << 8) | p[3];
        const auto payload = read_raw(n);
        auto fields = ibkr::tws::split_fields(payload);
        if (!fields) return std::nullopt;
        return Fields(fields->begin(), fields->end());
    }

    void send_raw(std::string_view bytes) {
        (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    void send(const Fields& fields) { send_raw(ibkr::tws::encode_frame(fields)); }

    // Answers the handshake at sv and completes the start-up messages. START_API must carry
    // `client_id` (any when absent).
    void handshake(int sv, std::optional<std::string> client_id = "2001") {
        using namespace std::string_literals;
        EXPECT_EQ(read_raw(17), "API\0\0\0\0\x09v100..176"s);
        send({std::to_string(sv), "20230228 17:24:14 EST"});
        const auto start = read_frame();
        ASSERT_TRUE(start && start->size() == 4);
        EXPECT_EQ((*start)[0], "71");
        if (client_id) {
            EXPECT_EQ(*start, (Fields{"71", "2", *client_id, ""}));
        }
        send({"15", "1", "DU1234567,DU7654321"});
        send({"4", "2", "-1", "2104", "Market data farm connection is OK:usfarm", ""});
        send({"9", "1", "117"});
    }

    // Waits until the client closes (or the bound passes).
    void wait_closed() {
        while (read_frame()) {
        }
    }

    void close() { ::shutdown(fd_, SHUT_RDWR); }

    // Fixes the receive buffer's size, so that it cannot grow while nothing is read.
    void fix_receive_buffer(int bytes) {
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }

private:
    int fd_;
};

// Accepts one connection on 127.0.0.1 and runs the script on it in its own thread.
class FakeServer {
public:
    explicit FakeServer(std::function<void(Peer&)> script) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listen_fd_, 1);
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this, script = std::move(script)] {
            pollfd p{listen_fd_, POLLIN, 0};
            if (::poll(&p, 1, k_wait_ms) <= 0) return;
            const int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) return;
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            Peer peer(fd);
            script(peer);
            ::close(fd);
        });
    }
    ~FakeServer() {
        thread_.join();
        ::close(listen_fd_);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace qvdesk::test
