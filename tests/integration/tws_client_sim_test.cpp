// Our TWS client against the simulator process at the server versions that change layouts:
// the same table the @stoqey/ib conformance test checks, read from the scenario file.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ibkr/tws/client.hpp"
#include "ibkr/tws/fields.hpp"

namespace tws = qvdesk::ibkr::tws;
using json = nlohmann::json;

namespace {

// Shared bound for the three polling loops of these tests: the simulator's port line, the first
// P&L update and the placed order. Each measures it on steady_clock, so a change of the wall clock
// cannot stretch or cut it.
constexpr int k_wait_ms = 10000;

// qvdesk-sim as a child process; stopped with SIGTERM when the test ends.
class Simulator {
public:
    // Starts the child and waits until its port is known. Failures are not thrown: if pipe2, fork
    // or exec fails, address_ stays empty, and the tests must assert on address() before they
    // connect.
    Simulator(const std::string& scenario, int sv) {
        int out[2];
        // O_CLOEXEC closes the child's copies of both pipe ends at exec. The copy dup2 puts on
        // STDOUT_FILENO does not inherit the flag, so the child's standard output survives. On
        // failure pid_ and out_fd_ keep -1 and the destructor has nothing to do.
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        // Built before the fork, so the child has no string to allocate between fork and exec.
        const std::string version = std::to_string(sv);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::execl(QVDESK_SIM_PATH, QVDESK_SIM_PATH, "--scenario", scenario.c_str(), "--tws-port",
                    "0", "--server-version", version.c_str(), "--max-seconds", "60",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        // The first stdout line names the port: "TWS 127.0.0.1:<port>".
        std::string text;
        const std::regex line(R"(TWS (127\.0\.0\.1:\d+)\n)");
        std::smatch m;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(k_wait_ms);
        while (!std::regex_search(text, m, line) && std::chrono::steady_clock::now() < deadline) {
            pollfd p{out[0], POLLIN, 0};
            // The 200 ms slice brings a quiet child back to the deadline check; a poll interrupted
            // by a signal takes the same way round.
            if (::poll(&p, 1, 200) <= 0) continue;
            char buf[256];
            const auto n = ::read(out[0], buf, sizeof buf);
            // Zero is end of file: the child has exited, for example through _exit(127) after a
            // failed exec. It can be seen only because the parent closed its own write end above,
            // and it ends the wait at once rather than at the deadline.
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        // Searched again because the loop also ends on the deadline or end of file, where there
        // may be no match.
        if (std::regex_search(text, m, line)) address_ = m[1];
        // The read end stays open as long as the object lives; closed earlier, a later write by
        // the child to its standard output would raise SIGPIPE.
        out_fd_ = out[0];
    }
    ~Simulator() {
        // The guard matters beyond tidiness: pid_ is -1 when no child was started, and kill(-1,
        // ...) signals every process the caller may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            // Waiting reaps the child, so no zombie is left and the process is gone before the
            // next test starts its own.
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (out_fd_ >= 0) ::close(out_fd_);
    }
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::string address_;
};

// A missing or malformed file makes json::parse throw, which GoogleTest reports as a failure of
// the running test.
json load_scenario(const std::string& path) {
    std::ifstream in(path);
    return json::parse(in);
}

// Scenario values are numbers or wire text; compare as numbers whenever both read as one.
double number(const json& v) {
    if (v.is_number()) return v.get<double>();
    // Text that does not read as a number counts as 0.0; a value that is neither number nor string
    // throws.
    return tws::parse_double(v.get<std::string>()).value_or(0.0);
}

// Numbers compare by value ("48210.1" and 48210.1 alike); words as they stand.
std::string normalized(const json& v) {
    // std::to_string writes six decimals, so 48210.1 and "48210.1" both become "48210.100000", and
    // a difference beyond the sixth decimal is not seen.
    if (v.is_number()) return std::to_string(v.get<double>());
    const auto text = v.get<std::string>();
    const auto d = tws::parse_double(text);
    return d ? std::to_string(*d) : text;
}

std::string text_or(const json& o, const char* key, const std::string& fallback) {
    // The key is checked first because operator[] on a const json must not be given an absent key.
    return o.contains(key) ? o[key].get<std::string>() : fallback;
}

}  // namespace

// The parameter is the server version the simulator is told to speak.
class TwsClientAgainstSimulator : public ::testing::TestWithParam<int> {};

// One client runs through all the blocks in order. A failed ASSERT leaves the whole test, so the
// later blocks do not run; a failed EXPECT lets them go on.
TEST_P(TwsClientAgainstSimulator, ReadsTheScenarioAndRoundTripsAnOrder) {
    const int sv = GetParam();
    const std::string path = QVDESK_SOURCE_DIR "/tools/sim/scenarios/rich.json";
    const json scenario = load_scenario(path);
    // Declared before the client, so it is destroyed after it: the connection goes first, then the
    // process behind it.
    Simulator sim(path, sv);
    ASSERT_FALSE(sim.address().empty()) << "qvdesk-sim printed no TWS line";
    auto connected = tws::Client::connect(sim.address(), 2001);
    ASSERT_TRUE(connected) << connected.error().message;
    auto client = *connected;
    // The expectations below that branch on sv hold only if the handshake settled on exactly this
    // version.
    EXPECT_EQ(client->server_version(), sv);

    // Managed accounts.
    auto accounts = client->managed_accounts();
    ASSERT_TRUE(accounts) << accounts.error().message;
    EXPECT_EQ(*accounts, scenario["accounts"].get<std::vector<std::string>>());

    // Positions.
    {
        auto sub = client->positions();
        ASSERT_TRUE(sub);
        std::vector<tws::PositionRow> rows;
        while (auto row = sub->next()) rows.push_back(*row);
        sub->cancel();
        const auto& expected = scenario["positions"];
        // Must be an ASSERT: the loop indexes expected by row number, and the rows have to come in
        // the scenario's order.
        ASSERT_EQ(rows.size(), expected.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(rows[i].account, expected[i]["account"].get<std::string>());
            // Reading the JSON number as the field's own type keeps the comparison free of mixed
            // signed and unsigned integers.
            EXPECT_EQ(rows[i].contract.conId, expected[i]["con_id"].get<decltype(rows[i].contract.conId)>());
            EXPECT_EQ(rows[i].contract.symbol, expected[i]["symbol"].get<std::string>());
            EXPECT_EQ(rows[i].position, number(expected[i]["position"]));
            EXPECT_EQ(rows[i].avgCost, number(expected[i]["avg_cost"]));
        }
    }

    // Open orders and their statuses.
    {
        auto sub = client->all_open_orders();
        ASSERT_TRUE(sub);
        // Keyed by order id, so a repeated message replaces the earlier one and the size counts
        // distinct orders. Orders and statuses share one stream and may be interleaved.
        std::map<std::int64_t, tws::OpenOrder> orders;
        std::map<std::int64_t, tws::OrderStatus> statuses;
        while (auto item = sub->next()) {
            if (auto* o = std::get_if<tws::OpenOrder>(&*item)) orders[o->orderId] = *o;
            if (auto* s = std::get_if<tws::OrderStatus>(&*item)) statuses[s->orderId] = *s;
        }
        const auto& expected = scenario["orders"];
        ASSERT_EQ(orders.size(), expected.size());
        for (const auto& e : expected) {
            const auto id = e["order_id"].get<std::int64_t>();
            SCOPED_TRACE(id);
            ASSERT_TRUE(orders.contains(id));
            const auto& o = orders[id];
            EXPECT_EQ(o.contract.symbol, e["symbol"].get<std::string>());
            EXPECT_EQ(o.action, text_or(e, "action", "BUY"));
            EXPECT_EQ(o.totalQuantity, number(e["quantity"]));
            EXPECT_EQ(o.orderType, text_or(e, "order_type", "LMT"));
            // A missing price on either side is compared as 0.0, so an order without a limit
            // matches a scenario entry without limit_price.
            EXPECT_EQ(o.lmtPrice.value_or(0.0), e.contains("limit_price") ? number(e["limit_price"]) : 0.0);
            EXPECT_EQ(o.tif, text_or(e, "tif", "DAY"));
            EXPECT_EQ(o.account, e["account"].get<std::string>());
            EXPECT_EQ(o.status, e["status"].get<std::string>());
            // An order without a status_record must bring no status message at all, not merely an
            // empty one.
            if (!e.contains("status_record")) {
                EXPECT_FALSE(statuses.contains(id));
                continue;
            }
            const auto& r = e["status_record"];
            ASSERT_TRUE(statuses.contains(id));
            const auto& s = statuses[id];
            EXPECT_EQ(s.status, r["status"].get<std::string>());
            EXPECT_EQ(s.filled, r.contains("filled") ? number(r["filled"]) : 0.0);
            EXPECT_EQ(s.remaining, r.contains("remaining") ? number(r["remaining"]) : 0.0);
            EXPECT_EQ(s.avgFillPrice, r.contains("avg_fill_price") ? number(r["avg_fill_price"]) : 0.0);
        }
    }

    // Account summary: every tag of the scenario, all accounts.
    {
        std::vector<std::string> tags;
        for (const auto& row : scenario["summary"]) {
            const auto tag = row["tag"].get<std::string>();
            // Several accounts may repeat a tag; each is requested once, in the order it first
            // appears.
            if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(tag);
        }
        std::string joined;
        for (const auto& t : tags) joined += (joined.empty() ? "" : ",") + t;
        auto sub = client->account_summary("All", joined);
        ASSERT_TRUE(sub);
        // Multisets ignore the order in which rows arrive but still notice a row that is missing
        // or sent twice.
        std::multiset<std::string> got;
        std::multiset<std::string> expected;
        while (auto row = sub->next()) {
            got.insert(row->account + "|" + row->tag + "|" + normalized(row->value) + "|" +
                       row->currency);
        }
        sub->cancel();
        // The loop stops whenever next() gives nothing, so this tells a finished list from a
        // failed one.
        EXPECT_FALSE(sub->error());
        for (const auto& row : scenario["summary"]) {
            expected.insert(row["account"].get<std::string>() + "|" + row["tag"].get<std::string>() +
                            "|" + normalized(row["value"]) + "|" + text_or(row, "currency", ""));
        }
        EXPECT_EQ(got, expected);
    }

    // P&L: the first update right after the request; fields by server version.
    {
        auto sub = client->pnl("DU1234567", "");
        ASSERT_TRUE(sub) << sub.error().message;
        // The P&L stream never ends by itself: wait for the first update with a bound.
        std::optional<tws::PnL> first;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(k_wait_ms);
        while (!first && std::chrono::steady_clock::now() < deadline) {
            first = sub->try_next();
            if (!first) std::this_thread::yield();
        }
        ASSERT_TRUE(first);
        const auto& e = scenario["pnl"]["updates"][0];
        EXPECT_EQ(first->dailyPnL, number(e["daily"]));
        // Version 128 expects the daily figure alone, 129 adds the unrealized one and 135 the
        // realized one. An absent field must be nullopt, not 0.0.
        EXPECT_EQ(first->unrealizedPnL,
                  sv >= 129 ? std::optional<double>(number(e["unrealized"])) : std::nullopt);
        EXPECT_EQ(first->realizedPnL,
                  sv >= 135 ? std::optional<double>(number(e["realized"])) : std::nullopt);
        sub->cancel();
    }

    // Symbol samples and contract details.
    const auto contract_of = [&](const std::string& symbol) {
        for (const auto& c : scenario["contracts"]) {
            if (c["symbol"] == symbol) return c;
        }
        // For an unknown symbol the null value makes the e[...] lookups throw, which fails the
        // test.
        return json();
    };
    {
        auto found = client->matching_symbols("AAPL");
        ASSERT_TRUE(found) << found.error().message;
        ASSERT_EQ(found->size(), 1u);
        const auto& d = (*found)[0];
        const auto e = contract_of("AAPL");
        EXPECT_EQ(d.contract.conId, e["con_id"].get<decltype(d.contract.conId)>());
        EXPECT_EQ(d.contract.symbol, "AAPL");
        EXPECT_EQ(d.contract.secType, "STK");
        EXPECT_EQ(d.contract.primaryExchange, e["primary_exchange"].get<std::string>());
        EXPECT_EQ(d.contract.currency, "USD");
        EXPECT_EQ(d.derivativeSecTypes, e["derivative_types"].get<std::vector<std::string>>());
        EXPECT_EQ(d.description, sv >= 176 ? e["long_name"].get<std::string>() : "");
    }
    for (const std::string symbol : {"AAPL", "CAFE"}) {
        SCOPED_TRACE(symbol);
        auto details = client->contract_details(tws::stock_contract(symbol));
        ASSERT_TRUE(details) << details.error().message;
        ASSERT_EQ(details->size(), 1u);
        const auto& d = (*details)[0];
        const auto e = contract_of(symbol);
        EXPECT_EQ(d.contract.conId, e["con_id"].get<decltype(d.contract.conId)>());
        EXPECT_EQ(d.longName, e["long_name"].get<std::string>());
        EXPECT_EQ(d.minTick, 0.01);
        const auto hours = e["trading_hours"].get<std::string>();
        // Sessions are separated by semicolons, so two of them in the text mean three entries.
        EXPECT_EQ(d.tradingHours.size(), static_cast<std::size_t>(std::count(hours.begin(), hours.end(), ';') + 1));
    }
    // An unknown symbol is a successful call with an empty list, not an error.
    auto none = client->contract_details(tws::stock_contract("ZZZZ"));
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_TRUE(none->empty());

    // A LMT order placed, seen on the update stream, then cancelled.
    {
        // Subscribed before the order is placed, so that its first message cannot pass before
        // anyone listens.
        auto updates = client->order_updates();
        ASSERT_TRUE(updates);
        const auto id = client->next_order_id();
        const tws::OrderRequest order{"BUY", 1, "LMT", 100.5, "DAY", "DU1234567"};
        auto placed = client->place_order(id, tws::stock_contract("AAPL"), order);
        ASSERT_TRUE(placed) << placed.error().message;
        bool accepted = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(k_wait_ms);
        while (!accepted && std::chrono::steady_clock::now() < deadline) {
            auto item = updates->try_next();
            if (!item) {
                std::this_thread::yield();
                continue;
            }
            // Any notice before the order is seen fails the test at once with its code and text,
            // rather than after the full wait.
            if (auto* n = std::get_if<tws::Notice>(&*item)) FAIL() << n->code << " " << n->message;
            // The stream may carry other orders, so only this id counts as acceptance.
            if (auto* o = std::get_if<tws::OpenOrder>(&*item); o && o->orderId == id) {
                EXPECT_EQ(o->lmtPrice, 100.5);
                EXPECT_EQ(o->account, "DU1234567");
                accepted = true;
            }
        }
        ASSERT_TRUE(accepted);
        auto cancel = client->cancel_order(id);
        ASSERT_TRUE(cancel);
        bool cancelled = false;
        while (auto item = cancel->next()) {
            // Accumulated with |= because a later status must not undo a "Cancelled" already seen.
            if (auto* s = std::get_if<tws::OrderStatus>(&*item)) cancelled |= s->status == "Cancelled";
            if (auto* n = std::get_if<tws::Notice>(&*item)) {
                // 202 is the code TWS uses to report a cancelled order, so here it confirms the
                // request; any other code is a failure.
                EXPECT_EQ(n->code, 202) << n->message;
            }
        }
        EXPECT_TRUE(cancelled);
    }
}

// 176, 135 and 129 sit exactly on the versions the expectations branch on, and 128 lies below them
// all.
INSTANTIATE_TEST_SUITE_P(ServerVersions, TwsClientAgainstSimulator,
                         ::testing::Values(176, 150, 135, 129, 128),
                         [](const ::testing::TestParamInfo<int>& row) {
                             // Test name suffixes must be unique and may hold only letters, digits
                             // and underscores, hence "sv176".
                             return "sv" + std::to_string(row.param);
                         });

TEST(TwsClientAgainstSimulatorFaults, MisbehavingServersGiveClearErrorsWithinTheBound) {
    using tws::Failure;
    // Every text in a row must occur in the error message. The duplicate id row shows the
    // precedence: the message mentions a reset, yet the kind is server, since the server's own
    // error 326 explains it.
    const struct {
        const char* scenario;
        Failure kind;
        std::vector<std::string> expected;
    } rows[] = {
        {"duplicate_client_id.json", Failure::server,
         {"connection reset", "326", "client id is already in use"}},
        {"silent.json", Failure::timed_out, {"No connection"}},
        {"close_mid_message.json", Failure::reset, {"connection reset"}},
        {"oversized.json", Failure::reset, {"connection reset", "exceeds the limit"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.scenario);
        Simulator sim(std::string(QVDESK_SOURCE_DIR "/tools/sim/scenarios/") + r.scenario, 176);
        ASSERT_FALSE(sim.address().empty());
        tws::ClientOptions options;
        // Shortened so that the silent row, which can end only by this timeout, fails after half a
        // second.
        options.handshake_timeout = std::chrono::milliseconds(500);
        auto client = tws::Client::connect(sim.address(), 2001, options);
        ASSERT_FALSE(client);
        EXPECT_EQ(client.error().kind, r.kind) << client.error().message;
        for (const auto& text : r.expected) {
            // The pieces are looked for one by one, so the wording between them and their order
            // are free.
            EXPECT_NE(client.error().message.find(text), std::string::npos) << client.error().message;
        }
    }
}
