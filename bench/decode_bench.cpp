// Baseline: a 10,000-order ORDERS body decoded from JSON text into records and folded into a
// state, through the strict text parser (REST path) and through simdjson (push path).

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>

#include "qvdesk/core/json_decode.hpp"
#include "qvdesk/core/json_simdjson.hpp"
#include "qvdesk/core/state.hpp"

namespace {

// Times two routes from the same JSON text to an updated AppState, so that their byte and item
// rates can be set side by side. Both benchmarks build an identical body before the timed loop,
// then on each iteration decode it into a new list of orders and move that list into a state that
// lives for the whole run. The account id is one string repeated in the body, the prepared state
// and the applied event; change it in all three together.
constexpr int k_orders = 10000;

std::string orders_body(int count) {
    static const char* const symbols[] = {"AAPL", "MSFT", "EURUSD", "TSLA", "NVDA"};
    std::string out = "[";
    for (int i = 0; i < count; ++i) {
        const char* symbol = symbols[i % 5];
        // Every third order gets a negative quantity, starting with the first: i = 0 gives -100, i
        // = 4 gives 104 and i = 51 gives -101.
        const double quantity = (i % 3 == 0 ? -1 : 1) * (100 + i % 50);
        if (i) out += ',';
        // To fmt, doubled braces are literal JSON braces and single ones are named arguments.
        // Naming them lets one value recur, so the leg and the order agree on quantity and price.
        out += fmt::format(
            R"({{"account":"default:ACC-1001","orderId":{id},"orderCode":"OC{id}","version":{v},)"
            R"("clientOrderId":"c-{id}-7f3a","actionCode":"NEW","legCount":1,"type":"LIMIT",)"
            R"("status":"WORKING","finalStatus":false,"legs":[{{"instrument":"{sym}",)"
            R"("positionEffect":"OPENING","price":{price},"legRatio":1,"quantity":{qty},)"
            R"("filledQuantity":0,"remainingQuantity":{qty},"averagePrice":null}}],)"
            R"("orderChainId":{id},"quantity":{qty},"limitPrice":{price},"filledQuantity":0,)"
            R"("remainingQuantity":{qty},"timeInForce":"GTC","instruments":{{"{sym}":{{"id":{iid},)"
            R"("symbol":"{sym}","type":"STOCK"}}}},"createdTime":{t},"modifiedTime":{t2}}})",
            fmt::arg("id", 500000 + i), fmt::arg("v", i % 7 + 1), fmt::arg("sym", symbol),
            fmt::arg("price", 100.25 + i * 0.01), fmt::arg("qty", quantity), fmt::arg("iid", 3000 + i % 5),
            fmt::arg("t", 1700000000000LL + i * 1000LL), fmt::arg("t2", 1700000000500LL + i * 1000LL));
    }
    out += ']';
    return out;
}

qvdesk::AppState state_with_account() {
    qvdesk::AppState state;
    qvdesk::events::Accounts accounts;
    qvdesk::Account account;
    account.id = "default:ACC-1001";
    accounts.accounts.push_back(account);
    accounts.current = account;
    state.apply(std::move(accounts));
    return state;
}

void BM_OrdersFromText(benchmark::State& bench) {
    const std::string body = orders_body(k_orders);
    // The state outlives the iterations: the first one applies the orders to a state that has
    // none, every later one applies the same ids again.
    qvdesk::AppState state = state_with_account();
    for (auto _ : bench) {
        auto orders = qvdesk::json::decode_list_from_text<qvdesk::Order>(body);
        if (!orders) {
            bench.SkipWithError(orders.error().payload().c_str());
            break;
        }
        state.apply(qvdesk::events::Orders{"default:ACC-1001", std::move(*orders)});
        benchmark::DoNotOptimize(state.orders.data());
    }
    bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * body.size()));
    bench.SetItemsProcessed(bench.iterations() * k_orders);
}
BENCHMARK(BM_OrdersFromText)->Unit(benchmark::kMillisecond);

void BM_OrdersFromSimdjson(benchmark::State& bench) {
    const std::string body = orders_body(k_orders);
    // Copies the body once, adding the spare bytes simdjson may read past the end, so that this
    // copy stays out of the timing.
    const simdjson::padded_string padded(body);
    simdjson::dom::parser parser;
    qvdesk::AppState state = state_with_account();
    for (auto _ : bench) {
        auto doc = parser.parse(padded);
        if (doc.error()) {
            bench.SkipWithError(simdjson::error_message(doc.error()));
            break;
        }
        // The document lives in the parser's buffers, which the next parse reuses, so the orders
        // are decoded within the same iteration.
        auto orders = qvdesk::json::decode_list<qvdesk::Order>(doc.value());
        if (!orders) {
            bench.SkipWithError(orders.error().payload().c_str());
            break;
        }
        state.apply(qvdesk::events::Orders{"default:ACC-1001", std::move(*orders)});
        benchmark::DoNotOptimize(state.orders.data());
    }
    bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * body.size()));
    bench.SetItemsProcessed(bench.iterations() * k_orders);
}
BENCHMARK(BM_OrdersFromSimdjson)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
