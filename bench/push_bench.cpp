// The push path, frame -> messages -> events -> AppState::apply, on a generated corpus mixed by
// bytes like a busy account's traffic: ~70 % QUOTE arrays (1-20 quotes), 10 % TRADE, 10 % ORDERS
// (1-50 orders with legs and an instruments object), 5 % POSITIONS, 5 % ACCOUNT_METRICS.
// Also one ORDERS frame of 10,000 orders.
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <simdjson.h>

#include "qvdesk/core/state.hpp"
#include "dxtrade/push/decode.hpp"

namespace {

using qvdesk::AppState;
using namespace qvdesk::dxtrade;

// Builds synthetic frames, then times them through decoding plus state updates, through decoding
// alone, and through plain simdjson for comparison. A generator with a fixed seed writes the JSON
// bodies and wraps them in an envelope and a length prefix; the mixed benchmarks share one cached
// corpus of such frames. The 10,000-order pair builds its frame twice from the same seed, so both
// sides get equal bytes. The reporter gathers CPU times as results arrive and divides them at the
// end, looking benchmarks up by name, so renaming one means updating its table of pairs.
const char* const k_symbols[] = {"EURUSD", "GBPUSD", "USDJPY", "AAPL", "MSFT", "TSLA",
                                 "XAUUSD", "US500",  "NVDA",   "AMZN", "BTCUSD", "DE40"};

// The prefix counts the bytes of the JSON alone, without itself or the bar: the text [] becomes
// 2|[].
std::string frame_of(const std::string& json) { return fmt::format("{}|{}", json.size(), json); }

std::string envelope(std::string_view type, const std::string& body) {
    return fmt::format(R"({{"accountId":"ACC1","type":"{}","body":{}}})", type, body);
}

// Both the random engine and the clock start from constants, so two generators asked for the same
// things in the same order return the same text within one build. The clock only moves forward,
// which gives later messages later timestamps.
struct Gen {
    std::mt19937_64 rng{42};
    std::int64_t time = 1700000000000;

    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
    double price() { return std::uniform_real_distribution<double>(1.0, 500.0)(rng); }
    // Both bounds of pick are inclusive, so 11 is the last index of the twelve symbols; adjust it
    // when the table changes.
    const char* symbol() { return k_symbols[pick(0, 11)]; }

    std::string quotes() {
        std::string body = "[";
        for (int i = 0, n = pick(1, 20); i < n; ++i) {
            // Drawn once and kept, since the ask and the mark derive from it: a bid of 100 gives
            // an ask of 100.0002 and a mark halfway, at 100.0001.
            const double bid = price();
            body += fmt::format(R"({}{{"symbol":"{}","bid":{},"ask":{},"markPrice":{},"date":{}}})",
                                i ? "," : "", symbol(), bid, bid + 0.0002, bid + 0.0001, ++time);
        }
        return envelope("QUOTE", body + "]");
    }
    std::string trades() {
        std::string body = "[";
        for (int i = 0, n = pick(1, 5); i < n; ++i) {
            body += fmt::format(
                R"({}{{"symbol":"{}","last":{},"volume":{},"quantity":{},"time":{},"lastDirection":{}}})",
                i ? "," : "", symbol(), price(), pick(1, 100000), pick(1, 500), ++time, pick(-1, 1));
        }
        return envelope("TRADE", body + "]");
    }
    std::string order(int id) {
        // The symbol, price and quantity are drawn ahead of the format call because each appears
        // in it more than once; drawing in place would let the leg disagree with its order or with
        // the instruments key.
        const char* s = symbol();
        const double p = price();
        const int q = pick(-500, 500);
        const auto modified = ++time;
        // These arguments are positional, so their order must follow the placeholders exactly. The
        // creation time is set 5000 before the modification time.
        return fmt::format(
            R"({{"orderId":{},"orderCode":"OC{}","version":{},"clientOrderId":"c-{}","actionCode":"NEW",)"
            R"("legCount":1,"type":"LIMIT","status":"WORKING","finalStatus":false,"legs":[{{)"
            R"("instrument":"{}","positionEffect":"OPENING","price":{},"legRatio":1,"quantity":{},)"
            R"("filledQuantity":0,"remainingQuantity":{},"averagePrice":0}}],"orderChainId":{},)"
            R"("quantity":{},"limitPrice":{},"timeInForce":"GTC","instruments":{{"{}":{{"symbol":"{}",)"
            R"("type":"STOCK","currency":"USD"}}}},"createdTime":{},"modifiedTime":{}}})",
            id, id, pick(1, 9), id, s, p, q, q, id, q, p, s, s, modified - 5000, modified);
    }
    std::string orders(int n) {
        std::string body = "[";
        // Numbering restarts at 100000 on every call, so ORDERS frames in the corpus repeat one
        // another's ids: a frame of three orders carries 100000 to 100002, and the next frame
        // begins at 100000 again.
        for (int i = 0; i < n; ++i) body += (i ? "," : "") + order(100000 + i);
        return envelope("ORDERS", body + "]");
    }
    std::string positions() {
        std::string body = "[";
        for (int i = 0, n = pick(1, 10); i < n; ++i) {
            const char* s = symbol();
            const auto modified = ++time;
            body += fmt::format(
                R"({}{{"uid":"u{}","accountId":"ACC1","positionKey":{{"instrumentId":{},"positionCode":"pc{}"}},)"
                R"("quantity":{},"cost":{},"costBasis":{},"openCost":{},"marginRate":0.25,"time":{},)"
                R"("modifiedTime":{},"userLogin":"user1","takeProfit":null,"stopLoss":null,"symbol":"{}"}})",
                i ? "," : "", i, 1000 + i, i, pick(-100, 100), price() * 100, price(), price() * 100,
                modified, modified, s);
        }
        return envelope("POSITIONS", body + "]");
    }
    std::string metrics() {
        std::string body = R"({"allMetrics":{)";
        const char* keys[] = {"availableFunds", "openPl",          "equity",         "initialMargin",
                              "maintenanceMargin", "netLiquidation", "cashWithoutLoan",
                              "stockBuyingPower",  "settledFunds",   "dayClosedPl",    "dayNetPl",
                              "dayOpenPl"};
        for (int i = 0; i < 12; ++i) body += fmt::format(R"({}"{}":{})", i ? "," : "", keys[i], price() * 1000);
        // Two braces close the body, one for allMetrics and one for the object around it.
        return envelope("ACCOUNT_METRICS", body + "}}");
    }
};

struct Corpus {
    std::vector<std::string> frames;
    std::size_t bytes = 0;
};

// The static is filled on the first call and shared afterwards. Callers fetch it before their
// timed loop, which keeps the generation out of the figures.
const Corpus& corpus() {
    static const Corpus c = [] {
        Corpus out;
        Gen gen;
        std::size_t by_kind[5] = {};
        const double share[5] = {0.70, 0.10, 0.10, 0.05, 0.05};
        constexpr std::size_t k_total = 8 << 20;
        // The size is checked before a frame is added, so the corpus ends at or just above
        // 8,388,608 bytes, by less than one frame.
        while (out.bytes < k_total) {
            // Add to the kind furthest below its share.
            int kind = 0;
            double worst = 1e9;
            for (int k = 0; k < 5; ++k) {
                // The fraction of its own target that a kind has reached. With a 0.10 share the
                // target is about 838,861 bytes, so 83,886 bytes of TRADE give roughly 0.1. At the
                // start all ratios are 0 and the strict comparison below keeps the first kind,
                // QUOTE.
                const double ratio = static_cast<double>(by_kind[k]) / (share[k] * k_total);
                if (ratio < worst) worst = ratio, kind = k;
            }
            std::string json;
            switch (kind) {
            case 0: json = gen.quotes(); break;
            case 1: json = gen.trades(); break;
            case 2: json = gen.orders(gen.pick(1, 50)); break;
            case 3: json = gen.positions(); break;
            default: json = gen.metrics(); break;
            }
            std::string frame = frame_of(json);
            by_kind[kind] += frame.size();
            out.bytes += frame.size();
            out.frames.push_back(std::move(frame));
        }
        return out;
    }();
    return c;
}

AppState fresh_state() {
    AppState state;
    qvdesk::Account account;
    account.id = "ACC1";
    // Lists the account and also makes it the current one. Its id matches the accountId that
    // envelope writes.
    state.apply(qvdesk::events::Accounts{{account}, account});
    return state;
}

std::size_t run_frame(AppState& state, std::string_view frame) {
    AtmosphereFrame parsed = parse_atmosphere_frame(frame);
    for (auto& message : parsed.messages) {
        for (auto& event : into_broker_events(std::move(message))) state.apply(std::move(event));
    }
    // Moving the messages out leaves the vector's length as it was, so the count still holds here.
    return parsed.messages.size();
}

void BM_PushPathMix(benchmark::State& st) {
    const Corpus& c = corpus();
    AppState state = fresh_state();
    std::size_t messages = 0;
    for (auto _ : st) {
        // The state is kept between iterations, so from the second pass on it receives frames and
        // timestamps it has already been given.
        for (const auto& frame : c.frames) messages += run_frame(state, frame);
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(c.bytes * st.iterations()));
    // The message count already adds up over all iterations, unlike the corpus size above, which
    // has to be multiplied.
    st.SetItemsProcessed(static_cast<std::int64_t>(messages));
}
BENCHMARK(BM_PushPathMix)->Unit(benchmark::kMillisecond);

void BM_FrameToEventsMix(benchmark::State& st) {
    const Corpus& c = corpus();
    std::size_t messages = 0;
    for (auto _ : st) {
        for (const auto& frame : c.frames) {
            AtmosphereFrame parsed = parse_atmosphere_frame(frame);
            messages += parsed.messages.size();
            for (auto& message : parsed.messages) {
                // No state is involved here; handing the events to DoNotOptimize keeps the
                // compiler from dropping the conversion.
                benchmark::DoNotOptimize(into_broker_events(std::move(message)));
            }
        }
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(c.bytes * st.iterations()));
    st.SetItemsProcessed(static_cast<std::int64_t>(messages));
}
BENCHMARK(BM_FrameToEventsMix)->Unit(benchmark::kMillisecond);

// References for the machine of the day: simdjson alone on the same corpus, parsing only and
// parsing plus reading every value. Shared hosts drift between runs; the ratio to these
// stays put while the absolute figures move.
std::string_view json_of(std::string_view frame) { return frame.substr(frame.find('|') + 1); }

// Visits the whole tree and folds something of each value into one sum, so that the reads cannot
// be optimised away; the sum itself has no meaning. For {"a":[1,2]} it is 1 for the object, 1 for
// the key's length, 1 for the array, then 1 and 0 for the low bits of the numbers: 4.
std::size_t walk(simdjson::dom::element e) {
    switch (e.type()) {
    case simdjson::dom::element_type::ARRAY: {
        std::size_t n = 1;
        for (simdjson::dom::element child : simdjson::dom::array(e)) n += walk(child);
        return n;
    }
    case simdjson::dom::element_type::OBJECT: {
        std::size_t n = 1;
        for (simdjson::dom::key_value_pair member : simdjson::dom::object(e)) {
            n += member.key.size() + walk(member.value);
        }
        return n;
    }
    case simdjson::dom::element_type::STRING: return std::string_view(e).size();
    case simdjson::dom::element_type::DOUBLE: return static_cast<std::size_t>(double(e) > 0);
    case simdjson::dom::element_type::INT64: return static_cast<std::size_t>(std::int64_t(e) & 1);
    default: return 1;
    }
}

void BM_ReferenceSimdjsonParseMix(benchmark::State& st) {
    const Corpus& c = corpus();
    simdjson::dom::parser parser;
    for (auto _ : st) {
        for (const auto& frame : c.frames) {
            const std::string_view json = json_of(frame);
            // Given a bare pointer and length, simdjson by default copies the text into a padded
            // buffer first, so that copy is part of the reference time.
            benchmark::DoNotOptimize(parser.parse(json.data(), json.size()).error());
        }
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(c.bytes * st.iterations()));
}
BENCHMARK(BM_ReferenceSimdjsonParseMix)->Unit(benchmark::kMillisecond);

void BM_ReferenceSimdjsonWalkMix(benchmark::State& st) {
    const Corpus& c = corpus();
    simdjson::dom::parser parser;
    for (auto _ : st) {
        for (const auto& frame : c.frames) {
            const std::string_view json = json_of(frame);
            // value() throws if the frame did not parse. The element is walked at once because the
            // next parse reuses the parser's memory.
            benchmark::DoNotOptimize(walk(parser.parse(json.data(), json.size()).value()));
        }
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(c.bytes * st.iterations()));
}
BENCHMARK(BM_ReferenceSimdjsonWalkMix)->Unit(benchmark::kMillisecond);

void BM_Orders10k(benchmark::State& st) {
    Gen gen;
    const std::string frame = frame_of(gen.orders(10000));
    AppState state = fresh_state();
    for (auto _ : st) benchmark::DoNotOptimize(run_frame(state, frame));
    st.SetBytesProcessed(static_cast<std::int64_t>(frame.size() * st.iterations()));
    // Items are orders here, whereas the mixed benchmarks count messages, so the two item rates
    // are not comparable.
    st.SetItemsProcessed(static_cast<std::int64_t>(10000 * st.iterations()));
}
BENCHMARK(BM_Orders10k)->Unit(benchmark::kMillisecond);

void BM_ReferenceSimdjsonWalkOrders10k(benchmark::State& st) {
    // A new generator whose first request is the same as in BM_Orders10k, which makes the two
    // frames identical. Any extra draw on one side alone would break the ratio.
    Gen gen;
    const std::string frame = frame_of(gen.orders(10000));
    // A view into frame, which therefore has to stay alive and unchanged through the loop.
    const std::string_view json = json_of(frame);
    simdjson::dom::parser parser;
    for (auto _ : st) benchmark::DoNotOptimize(walk(parser.parse(json.data(), json.size()).value()));
    st.SetBytesProcessed(static_cast<std::int64_t>(frame.size() * st.iterations()));
}
BENCHMARK(BM_ReferenceSimdjsonWalkOrders10k)->Unit(benchmark::kMillisecond);

// Prints, after the table, each push-path figure as a multiple of the simdjson walk over the
// same bytes (CPU time per iteration), the figure this benchmark exists for.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // Leaves out aggregates such as mean and median, and runs without iterations. When a
            // benchmark is repeated, the last repetition replaces the earlier ones.
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                // The time is in the unit the benchmark was registered with. Both sides of a pair
                // use milliseconds, so the unit cancels out; giving one side another unit would
                // skew the ratio.
                cpu_[run.benchmark_name()] = run.GetAdjustedCPUTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        // These must equal the reported names. Registering a benchmark with arguments or
        // UseRealTime adds a suffix to its name, and its line would then be missing.
        const std::pair<const char*, const char*> pairs[] = {
            {"BM_PushPathMix", "BM_ReferenceSimdjsonWalkMix"},
            {"BM_FrameToEventsMix", "BM_ReferenceSimdjsonWalkMix"},
            {"BM_Orders10k", "BM_ReferenceSimdjsonWalkOrders10k"},
        };
        for (const auto& [path, reference] : pairs) {
            const auto p = cpu_.find(path);
            const auto r = cpu_.find(reference);
            // A filter on the command line may have left out either side; the pair is then passed
            // over, as it is when the reference time is zero, which could not be a divisor.
            if (p == cpu_.end() || r == cpu_.end() || r->second <= 0) continue;
            // For example, 30 ms against a reference of 12 ms prints as 2.50x.
            GetOutputStream() << fmt::format("{:<22} {:5.2f}x {}\n", path, p->second / r->second,
                                             reference);
        }
    }

private:
    std::map<std::string, double> cpu_;
};

}  // namespace

// Written out instead of using BENCHMARK_MAIN so that the custom reporter can be passed in.
// Initialize takes the flags it knows out of argv; whatever is left over ends the run with status
// 1.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
