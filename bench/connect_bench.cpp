// The IBKR connect against a gateway that takes 1.5 s to answer each of the three snapshot
// requests (positions, open orders, account summary), served by the simulator in-process. The
// connect sends the three before it reads any answer, so it takes about one answer's time;
// the same three fetched one after the other take the sum. Wall time, three runs each.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <string>

#include "ibkr/handle.hpp"
#include "ibkr/snapshots.hpp"
#include "ibkr/tws/client.hpp"
#include "sim/scenario.hpp"
#include "sim/tws_server.hpp"

namespace {

using namespace qvdesk;

constexpr int k_answer_delay_ms = 1500;

std::unique_ptr<sim::TwsServer> slow_gateway() {
    auto scenario = sim::load_scenario(QVDESK_SOURCE_DIR "/tools/sim/scenarios/rich.json");
    if (!scenario) return nullptr;
    scenario->answer_delay_ms = {
        {61, k_answer_delay_ms}, {16, k_answer_delay_ms}, {62, k_answer_delay_ms}};
    auto server = sim::TwsServer::start(std::move(*scenario), {0, 176});
    return server ? std::move(*server) : nullptr;
}

std::string address_of(const sim::TwsServer& server) {
    return fmt::format("127.0.0.1:{}", server.port());
}

void BM_ConnectWithSlowAnswers(benchmark::State& bench) {
    auto server = slow_gateway();
    if (!server) {
        bench.SkipWithError("the simulator did not start");
        return;
    }
    Config config;
    config.broker.broker_type = BrokerType::ibkr;
    config.broker.gateway_address = address_of(*server);
    for (auto _ : bench) {
        auto session = ibkr::connect_with(config, {});
        if (!session) {
            bench.SkipWithError(session.error().to_string().c_str());
            break;
        }
        benchmark::DoNotOptimize(session->state.positions.size());
    }
}

void BM_SnapshotsOneAfterAnother(benchmark::State& bench) {
    auto server = slow_gateway();
    if (!server) {
        bench.SkipWithError("the simulator did not start");
        return;
    }
    auto client = ibkr::tws::Client::connect(address_of(*server), 2999);
    if (!client) {
        bench.SkipWithError(client.error().message.c_str());
        return;
    }
    for (auto _ : bench) {
        auto positions = ibkr::fetch_positions(**client, "DU1234567");
        auto orders = ibkr::fetch_open_orders(**client);
        auto metrics = ibkr::fetch_account_summary(**client, "DU1234567");
        benchmark::DoNotOptimize(positions.size() + orders.size() + metrics.has_value());
    }
}

BENCHMARK(BM_ConnectWithSlowAnswers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SnapshotsOneAfterAnother)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
