// Records what qvdesk-sim writes, as seeds for tws_message_fuzz: the simulator runs in-process
// on a scenario, a raw client asks for every kind of answer (handshake, START_API, accounts,
// summary, positions, open orders, P&L, symbol search, contract details found and not found,
// a market order that fills, a limit order cancelled) at several server versions, and the first
// frame of each message id per version is written to OUT_DIR/sv<version>-<id>, behind the
// version byte the target reads first. The handshake answer is written as sv<version>-hello.
//
//   record_tws_seeds OUT_DIR SCENARIO.json
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ibkr/tws/encode.hpp"
#include "ibkr/tws/fields.hpp"
#include "ibkr/tws/framing.hpp"
#include "sim/scenario.hpp"
#include "sim/tws_server.hpp"

namespace tws = qvdesk::ibkr::tws;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The server versions whose layouts differ most (see the decoders' version gates).
constexpr int k_versions[] = {100, 110, 131, 136, 145, 153, 163, 164, 176};

class Recorder {
public:
    Recorder(int fd, int sv, fs::path dir) : fd_(fd), sv_(sv), dir_(std::move(dir)) {}

    void send(const std::string& frame) {
        if (::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()))
            throw std::runtime_error("send failed");
    }

    // Reads frames until `quiet` passes without one (or the connection ends); keeps the first
    // of each message id. Returns the payloads read.
    std::vector<std::string> read_for(std::chrono::milliseconds quiet, bool hello = false) {
        std::vector<std::string> payloads;
        auto deadline = Clock::now() + quiet;
        char buffer[65536];
        for (;;) {
            while (auto next = reader_.next()) {
                if (!*next) break;
                payloads.push_back(**next);
                keep(**next, hello);
                hello = false;
                deadline = Clock::now() + quiet;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return payloads;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return payloads;
            reader_.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
        }
    }

private:
    void keep(const std::string& payload, bool hello) {
        const auto fields = tws::split_fields(payload);
        if (!fields || fields->empty()) return;
        const std::string kind = hello ? "hello" : std::string((*fields)[0]);
        if (!kept_.insert(kind).second) return;
        std::ofstream out(dir_ / fmt::format("sv{}-{}", sv_, kind), std::ios::binary);
        out.put(static_cast<char>(sv_ - tws::k_min_server_version));
        out << tws::length_prefix(static_cast<std::uint32_t>(payload.size())) << payload;
    }

    int fd_;
    int sv_;
    fs::path dir_;
    tws::FrameReader reader_;
    std::set<std::string> kept_;
};

int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("connect failed");
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

void record(const qvdesk::sim::Scenario& scenario, int sv, const fs::path& dir) {
    auto server = qvdesk::sim::TwsServer::start(scenario, {.port = 0, .server_version = sv});
    if (!server) throw std::runtime_error(server.error());
    const int fd = connect_to((*server)->port());
    Recorder r(fd, sv, dir);
    using std::chrono::milliseconds;

    r.send(tws::encode_handshake());
    r.read_for(milliseconds(500), /*hello=*/true);
    r.send(tws::encode_start_api(7));
    std::int64_t order_id = 1;
    for (const auto& payload : r.read_for(milliseconds(500))) {
        const auto fields = tws::split_fields(payload);
        if (fields && fields->size() >= 3 && (*fields)[0] == "9")
            order_id = tws::parse_int((*fields)[2]).value_or(1);
    }
    std::int64_t request = 9000;
    r.send(tws::encode_req_managed_accounts());
    r.send(tws::encode_req_account_summary(request++, "All", "$LEDGER:ALL,NetLiquidation,AccountType"));
    r.send(tws::encode_req_positions());
    r.send(tws::encode_req_all_open_orders());
    if (sv >= 127) r.send(tws::encode_req_pnl(request++, scenario.accounts.front(), ""));
    if (sv >= 108) r.send(tws::encode_req_matching_symbols(request++, "A"));
    r.send(tws::encode_req_contract_data(sv, request++, tws::stock_contract("AAPL")));
    r.send(tws::encode_req_contract_data(sv, request++, tws::stock_contract("NOPE")));
    r.read_for(milliseconds(800));

    tws::OrderRequest market{.action = "BUY", .totalQuantity = 5, .orderType = "MKT",
                             .lmtPrice = std::nullopt, .tif = "DAY",
                             .account = scenario.accounts.front()};
    r.send(tws::encode_frame(tws::place_order_fields(sv, order_id, tws::stock_contract("AAPL"), market)));
    r.read_for(milliseconds(800));
    tws::OrderRequest limit = market;
    limit.orderType = "LMT";
    limit.lmtPrice = 1.5;
    r.send(tws::encode_frame(tws::place_order_fields(sv, order_id + 1, tws::stock_contract("AAPL"), limit)));
    r.read_for(milliseconds(500));
    r.send(tws::encode_cancel_order(sv, order_id + 1));
    r.read_for(milliseconds(800));
    ::close(fd);
    (*server)->stop();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: record_tws_seeds OUT_DIR SCENARIO.json\n", stderr);
        return 2;
    }
    auto scenario = qvdesk::sim::load_scenario(argv[2]);
    if (!scenario) {
        std::fprintf(stderr, "%s\n", scenario.error().c_str());
        return 1;
    }
    const fs::path dir = argv[1];
    fs::create_directories(dir);
    try {
        for (const int sv : k_versions) record(*scenario, sv, dir);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "record_tws_seeds: %s\n", e.what());
        return 1;
    }
    return 0;
}
