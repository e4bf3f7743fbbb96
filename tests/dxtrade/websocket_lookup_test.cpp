// Host lookups that outlast the WebSocket connect limit. Each test re-runs itself under
// `unshare --user --map-root-user --mount --net`: in that private network namespace a DNS server
// of the test's own on 127.0.0.1:53, named by a private /etc/resolv.conf, answers as late as the
// case needs. Nothing outside the namespace is touched.

#include "dxtrade/net/websocket.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dxtrade/loopback_server.hpp"
#include "support/matchers.hpp"
#include "support/namespaces.hpp"
#include "support/temp_dir.hpp"

namespace qvdesk::dxtrade {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> k_private_network = {"--user", "--map-root-user", "--mount",
                                                    "--net"};

#define QVDESK_IN_PRIVATE_NETWORK() \
    QVDESK_TEST_IN_NAMESPACE(k_private_network, "QVDESK_TEST_PRIVATE_NET")

// A DNS server on 127.0.0.1:53 that answers every A query with 127.0.0.1 (and every other
// query with no record) once `delay` has passed since the query came; a negative delay holds
// the answers until the server goes.
class SlowDns {
public:
    SlowDns() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(53);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        thread_ = std::thread([this] { run(); });
    }
    ~SlowDns() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    bool bound() const { return bound_; }
    void set_delay(std::chrono::milliseconds delay) {
        std::lock_guard guard(mutex_);
        delay_ = delay;
    }
    // Waits until `count` answers went out; false when the limit came first.
    bool wait_answered(int count, std::chrono::milliseconds limit) {
        std::unique_lock guard(mutex_);
        return answered_cv_.wait_for(guard, limit, [&] { return answered_ >= count; });
    }

private:
    struct Query {
        std::string packet;
        sockaddr_in from;
        Clock::time_point due;
        bool held;
    };

    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 10) > 0) {
                char buffer[1500];
                sockaddr_in from{};
                socklen_t length = sizeof from;
                const long n = ::recvfrom(fd_, buffer, sizeof buffer, 0,
                                          reinterpret_cast<sockaddr*>(&from), &length);
                if (n > 12) {
                    std::lock_guard guard(mutex_);
                    pending_.push_back({std::string(buffer, static_cast<size_t>(n)), from,
                                        Clock::now() + delay_, delay_ < 0ms});
                }
            }
            std::lock_guard guard(mutex_);
            std::erase_if(pending_, [this](const Query& query) {
                if (query.held || Clock::now() < query.due) return false;
                const std::string reply = answer(query.packet);
                ::sendto(fd_, reply.data(), reply.size(), 0,
                         reinterpret_cast<const sockaddr*>(&query.from), sizeof query.from);
                ++answered_;
                answered_cv_.notify_all();
                return true;
            });
        }
    }

    // The query's id and question, then one A record for 127.0.0.1 when it asked for one.
    static std::string answer(const std::string& query) {
        size_t end = 12;
        while (end < query.size() && query[end] != 0) end += 1 + static_cast<unsigned char>(query[end]);
        end += 5;  // the root label, type and class
        if (end > query.size()) end = query.size();
        const bool wants_a = end >= 4 && query[end - 4] == 0 && query[end - 3] == 1;
        std::string out = query.substr(0, 2);
        out += std::string("\x81\x80\x00\x01\x00", 5);
        out += static_cast<char>(wants_a ? 1 : 0);
        out += std::string(4, '\0');
        out += query.substr(12, end - 12);
        if (wants_a) {
            out += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x7f\x00\x00\x01", 16);
        }
        return out;
    }

    int fd_ = -1;
    bool bound_ = false;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable answered_cv_;
    int answered_ = 0;
    std::chrono::milliseconds delay_{0};
    std::vector<Query> pending_;
    std::thread thread_;
};

// Inside the namespace: loopback up, and every lookup of a name goes to 127.0.0.1:53 with one
// try that may wait 30 s.
class PrivateNetwork {
public:
    PrivateNetwork() {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        ok_ = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        ok_ = ok_ && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
        ::close(fd);
        const std::string conf =
            dir_.write("resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
        ok_ = ok_ && ::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    }
    bool ok() const { return ok_ && dns.bound(); }

    SlowDns dns;

private:
    test::TempDir dir_;
    bool ok_ = false;
};

WsConnectOptions quick_options(const std::string& host) {
    WsConnectOptions options;
    options.host = host;
    options.connect_timeout = 300ms;
    return options;
}

TEST(WsLookup, ALookupThatNeverAnswersEndsAtTheConnectLimit) {
    QVDESK_IN_PRIVATE_NETWORK();
    PrivateNetwork network;
    ASSERT_TRUE(network.ok());
    network.dns.set_delay(-1ms);
    const auto started = Clock::now();
    auto socket = ws_connect("ws://slow.qvdesk.test:9/", quick_options("slow.qvdesk.test:9"));
    const auto took = Clock::now() - started;
    EXPECT_THAT(socket, HasErrorText("WebSocket error: IO error: Connection timed out"));
    // Well within the resolver's own 30 s: the connect does not wait for the lookup.
    EXPECT_LT(took, 10s);
}

// The lookup answers after the connect gave up. Its result must land in state the lookup owns,
// never in the frame of the returned connect (a sanitizer build reports any such write).
TEST(WsLookup, AnAnswerAfterTheLimitLandsNowhere) {
    QVDESK_IN_PRIVATE_NETWORK();
    PrivateNetwork network;
    ASSERT_TRUE(network.ok());
    test::LoopbackServer server([](test::Conn& conn) {
        if (test::accept_websocket(conn)) test::read_until_close(conn);
    });
    const std::string host = "late.qvdesk.test:" + std::to_string(server.port());

    network.dns.set_delay(1500ms);
    auto late = ws_connect("ws://" + host + "/", quick_options(host));
    EXPECT_THAT(late, HasErrorText("WebSocket error: IO error: Connection timed out"));
    // Both late answers (A and AAAA) go out after the connect returned.
    EXPECT_TRUE(network.dns.wait_answered(2, 20s));

    network.dns.set_delay(0ms);
    WsConnectOptions options = quick_options(host);
    options.connect_timeout = 10s;
    auto socket = ws_connect("ws://" + host + "/", options);
    ASSERT_TRUE(socket.has_value()) << socket.error().to_string();
    close_socket(**socket);
}

}  // namespace
}  // namespace qvdesk::dxtrade
