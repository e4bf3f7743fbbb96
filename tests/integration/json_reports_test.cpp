// `--format json` of the four reports, the real qvdesk-cli against both sides of the simulator.
// The documents are parsed by a JSON reader and checked field by field against the scenarios;
// standard error and the exit status are the same as for the text reports.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sim/dxtrade_server.hpp"
#include "sim/scenario.hpp"
#include "sim/tws_server.hpp"
#include "support/dxtrade_waits.hpp"
#include "support/namespaces.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace qvdesk {
namespace {

using json = nlohmann::json;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Runs the command line tool once per report against a local simulator, parses what it prints as
// JSON and compares that with the scenario the simulator served. The server has to be up before a
// config is written, because its port or base URL goes into the config. Parsed documents land in a
// map keyed by command; the shared key lists check their shape first, and literal values are
// checked after the runs. The last test needs no server, since its arguments are refused before a
// connection is tried.
const std::vector<std::string> k_order_keys = {
    "account",        "orderId",        "orderCode",    "version",        "clientOrderId",
    "actionCode",     "legCount",       "type",         "instrument",     "status",
    "finalStatus",    "side",           "tif",          "legs",           "issueTime",
    "transactionTime", "orderChainId",  "quantity",     "limitPrice",     "averagePrice",
    "filledQuantity", "remainingQuantity", "timeInForce"};
// Key lists are compared as whole vectors, so an added, dropped, renamed or reordered key fails. A
// leg lists its eight keys even when the scenario gives just a price and a quantity.
const std::vector<std::string> k_leg_keys = {"instrument",     "positionEffect", "price",
                                             "legRatio",       "quantity",       "filledQuantity",
                                             "remainingQuantity", "averagePrice"};
const std::vector<std::string> k_position_keys = {
    "uid",  "accountId",    "positionKey", "quantity",   "cost",       "costBasis", "openCost",
    "marginRate", "time",   "modifiedTime", "userLogin", "takeProfit", "stopLoss",  "symbol"};
// Twelve keys, present whether or not the broker sent a value. The IBKR test expects nine numbers
// and three nulls, the DXtrade test five numbers and seven nulls.
const std::vector<std::string> k_metrics_keys = {
    "availableFunds", "openPl",   "equity",      "initialMargin", "maintenanceMargin",
    "netLiquidation", "cashWithoutLoan", "stockBuyingPower", "settledFunds", "dayClosedPl",
    "dayNetPl",       "dayOpenPl"};
// Serves both the entries of the accounts report and the currentAccount object of the status
// report, which must have the same shape.
const std::vector<std::string> k_account_keys = {"id",       "accountCode", "cashType",
                                                 "tradeAssetTypes", "currency", "paperMoney"};

// Keys in document order, as the text has them (the reader below keeps that order).
std::vector<std::string> keys(const nlohmann::ordered_json& object) {
    // A JSON null yields an empty list here, so it never matches one of the key lists; callers
    // that accept null test for it first.
    std::vector<std::string> out;
    for (const auto& item : object.items()) out.push_back(item.key());
    return out;
}

// Parses one whole document; fails the test when the text is not exactly that.
nlohmann::ordered_json parse(const std::string& text) {
    // The parser throws on text left after the first value, so a stray log line or a second
    // document on standard output is caught here. Trailing whitespace is accepted.
    try {
        return nlohmann::ordered_json::parse(text);
    } catch (const std::exception& e) {
        // ADD_FAILURE records the failure without returning; the ASSERT macros cannot be used in a
        // function that returns a value.
        ADD_FAILURE() << "not one JSON document: " << e.what() << "\n" << text;
        return nullptr;
    }
}

// A number written with a fraction part (100.0, not 100) and its value.
void expect_float(const nlohmann::ordered_json& value, double want, const char* what) {
    // Failures inside this helper report the same source line for every caller, so the trace label
    // is what identifies the field.
    SCOPED_TRACE(what);
    // The reader keeps 100.0 as a float and 100 as an integer, which makes the written form
    // testable. ASSERT leaves only this helper: a null stops here before get<double>() would
    // throw, and the caller carries on with its next field.
    ASSERT_TRUE(value.is_number_float()) << value.dump();
    EXPECT_DOUBLE_EQ(value.get<double>(), want);
}

// One function fits the four reports because a section the document lacks is replaced by an empty
// array or skipped. It therefore does not prove that a section is present; the tests do that with
// their own counts and sizes.
void expect_shapes(const nlohmann::ordered_json& doc) {
    for (const auto& order : doc.value("orders", nlohmann::ordered_json::array())) {
        EXPECT_EQ(keys(order), k_order_keys);
        // The legs value may be null, as in the first IBKR order, or an array, possibly empty, as
        // in the DXtrade orders. Only an array has leg objects to check.
        if (!order["legs"].is_array()) continue;
        for (const auto& leg : order["legs"]) EXPECT_EQ(keys(leg), k_leg_keys);
    }
    for (const auto& position : doc.value("positions", nlohmann::ordered_json::array())) {
        EXPECT_EQ(keys(position), k_position_keys);
    }
    for (const auto& account : doc.value("accounts", nlohmann::ordered_json::array())) {
        EXPECT_EQ(keys(account), k_account_keys);
    }
    // contains() has to come first: operator[] on a const document requires the key to exist, and
    // only the status report has metrics.
    if (doc.contains("metrics") && !doc["metrics"].is_null()) {
        EXPECT_EQ(keys(doc["metrics"]), k_metrics_keys);
    }
    if (doc.contains("currentAccount") && !doc["currentAccount"].is_null()) {
        EXPECT_EQ(keys(doc["currentAccount"]), k_account_keys);
    }
}

// The four runs go one after another against a single server, each with its own config file.
// Values are compared only once the four documents are collected.
TEST(JsonReports, IbkrRichScenario) {
    auto scenario = sim::load_scenario(QVDESK_SOURCE_DIR "/tools/sim/scenarios/rich.json");
    ASSERT_TRUE(scenario) << scenario.error();
    // The scenario is moved into the server and must not be read afterwards, so the expectations
    // below are literals.
    auto server = sim::TwsServer::start(std::move(*scenario), {});
    ASSERT_TRUE(server) << server.error();
    test::TempDir dir;

    std::map<std::string, nlohmann::ordered_json> docs;
    // Gives client ids 4000 for status, 4001 for positions, 4002 for orders and 4003 for accounts.
    int run = 0;
    for (const char* command : {"status", "positions", "orders", "accounts"}) {
        SCOPED_TRACE(command);
        // A fresh client id per run: the simulator may not have seen the last socket close.
        const std::string config = dir.write(
            fmt::format("{}.toml", command),
            fmt::format("[broker]\nbroker_type = \"ibkr\"\nbase_url = \"tws://sim\"\n"
                        "gateway_address = \"127.0.0.1:{}\"\nclient_id = {}\n",
                        (*server)->port(), 4000 + run++));
        test::ProcessOptions options;
        options.env["HOME"] = dir.path().string();
        // A value set in the developer's shell must not reach the child, whose standard error is
        // compared below.
        options.unset_env = {"QVDESK_DEBUG"};
        const auto result =
            test::run_process(QVDESK_CLI_PATH, {"-c", config, command, "--format", "json"}, options);
        EXPECT_EQ(result.status, 0) << result.err;
        // Standard error is what the text report writes.
        EXPECT_THAT(result.err, testing::StartsWith("Connecting to tws://sim...\n[ibkr] connecting"));
        // Fatal, because back() on an empty string is undefined.
        ASSERT_FALSE(result.out.empty());
        // Checked separately since the parser would accept the document with or without the final
        // newline.
        EXPECT_EQ(result.out.back(), '\n');
        docs[command] = parse(result.out);
        expect_shapes(docs[command]);
    }

    const auto& status = docs["status"];
    EXPECT_EQ(keys(status),
              (std::vector<std::string>{"currentAccount", "metrics", "positionCount", "orderCount"}));
    EXPECT_EQ(status["currentAccount"],
              (nlohmann::ordered_json{{"id", "DU1234567"},
                                      {"accountCode", "DU1234567"},
                                      {"cashType", nullptr},
                                      {"tradeAssetTypes", nullptr},
                                      {"currency", "USD"},
                                      {"paperMoney", true}}));
    const auto& metrics = status["metrics"];
    expect_float(metrics["availableFunds"], 102839.55, "availableFunds");
    expect_float(metrics["openPl"], -310.25, "openPl (the later UnrealizedPnL row)");
    expect_float(metrics["equity"], 124980.3, "equity");
    expect_float(metrics["initialMargin"], 22140.75, "initialMargin");
    expect_float(metrics["maintenanceMargin"], 18450.2, "maintenanceMargin");
    expect_float(metrics["netLiquidation"], 125430.55, "netLiquidation");
    expect_float(metrics["cashWithoutLoan"], 48210.1, "cashWithoutLoan");
    expect_float(metrics["stockBuyingPower"], 401234.8, "stockBuyingPower");
    // A whole amount must still be written as 245.0; a plain 245 would fail the float check.
    expect_float(metrics["dayClosedPl"], 245.0, "dayClosedPl, a whole number");
    for (const char* absent : {"settledFunds", "dayNetPl", "dayOpenPl"})
        EXPECT_TRUE(metrics[absent].is_null()) << absent;
    EXPECT_EQ(status["positionCount"], 3);
    // The tenth open order of the scenario belongs to DU7654321, not the current account.
    EXPECT_EQ(status["orderCount"], 9);

    const auto& positions = docs["positions"];
    EXPECT_EQ(keys(positions),
              (std::vector<std::string>{"currentAccountId", "positionCount", "positions"}));
    EXPECT_EQ(positions["currentAccountId"], "DU1234567");
    EXPECT_EQ(positions["positionCount"], 3);
    // Fatal, because the loop below indexes the array and an index past its end is undefined on a
    // const value.
    ASSERT_EQ(positions["positions"].size(), 3u);
    // Cost is the size of the position times its basis, without the sign: 100 x 150.25 = 15025 and
    // 0.5 x 180 = 90, while the short TSLA row, -100 at 10, gives 1000 and not -1000. Rows are
    // matched by index, so their order is checked too.
    const struct {
        const char* symbol;
        const char* con_id;
        double quantity, cost, basis;
    } rows[] = {{"AAPL", "265598", 100, 15025, 150.25},
                {"TSLA", "76792991", -100, 1000, 10},
                {"AMZN", "3691937", 0.5, 90, 180}};
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].symbol);
        const auto& p = positions["positions"][i];
        EXPECT_EQ(p["symbol"], rows[i].symbol);
        // The uid joins account and contract id, as in DU1234567-265598.
        EXPECT_EQ(p["uid"], fmt::format("DU1234567-{}", rows[i].con_id));
        EXPECT_EQ(p["accountId"], "DU1234567");
        // The contract id is expected as a string; the number 265598 would not compare equal.
        EXPECT_EQ(p["positionKey"], (nlohmann::ordered_json{{"instrumentId", rows[i].con_id},
                                                            {"positionCode", rows[i].symbol}}));
        expect_float(p["quantity"], rows[i].quantity, "quantity");
        expect_float(p["cost"], rows[i].cost, "cost");
        expect_float(p["costBasis"], rows[i].basis, "costBasis");
        for (const char* absent : {"openCost", "marginRate", "time", "modifiedTime", "userLogin",
                                   "takeProfit", "stopLoss"})
            EXPECT_TRUE(p[absent].is_null()) << absent;
    }

    const auto& orders = docs["orders"];
    EXPECT_EQ(orders["currentAccountId"], "DU1234567");
    EXPECT_EQ(orders["orderCount"], 9);
    ASSERT_EQ(orders["orders"].size(), 9u);
    // One text per order lets a mismatch print the whole table at once. get<std::string>() throws
    // on null, so these four fields must be strings in each order.
    std::vector<std::string> summary;
    for (const auto& o : orders["orders"])
        summary.push_back(fmt::format("{} {} {} {}", o["instrument"].get<std::string>(),
                                      o["side"].get<std::string>(), o["type"].get<std::string>(),
                                      o["status"].get<std::string>()));
    EXPECT_THAT(summary, ElementsAreArray({"AAPL BUY LIMIT PENDING", "MSFT SELL STOP_LIMIT PENDING",
                                           "TSLA SELL LIMIT PENDING", "NVDA BUY LIMIT WORKING",
                                           "AAPL SELL MARKET FILLED", "GOOGL BUY LIMIT CANCELLED",
                                           "AMZN BUY LIMIT CANCELLED", "IBM SELL TRAIL REJECTED",
                                           "MSFT BUY LIMIT PENDINGCANCEL"}));
    const auto& first = orders["orders"][0];
    EXPECT_EQ(first["account"], "DU1234567");
    EXPECT_EQ(first["orderId"], "11");
    expect_float(first["quantity"], 100, "quantity");
    expect_float(first["limitPrice"], 150.25, "limitPrice");
    // No leg list is reported as null, unlike the empty array the DXtrade test expects for an
    // order sent with one.
    EXPECT_TRUE(first["legs"].is_null());

    const auto& accounts = docs["accounts"];
    EXPECT_EQ(keys(accounts),
              (std::vector<std::string>{"currentAccountId", "accountCount", "accounts"}));
    EXPECT_EQ(accounts["currentAccountId"], "DU1234567");
    EXPECT_EQ(accounts["accountCount"], 3);
    std::vector<std::string> ids;
    std::vector<bool> paper;
    for (const auto& a : accounts["accounts"]) {
        ids.push_back(a["id"]);
        paper.push_back(a["paperMoney"]);
    }
    // The accounts report covers the three accounts, whereas the order count above leaves out
    // DU7654321's order.
    EXPECT_THAT(ids, ElementsAreArray({"DU1234567", "DU7654321", "U2345678"}));
    // The two DU accounts are paper accounts, the U account is not.
    EXPECT_THAT(paper, ElementsAreArray({true, true, false}));
}

// One account with every kind of value the writer handles: texts, lists, a JSON value, whole
// and fractional numbers, integers, an empty list of legs; a second account without a code.
const char* k_dxtrade = R"json({
  "username": "trader", "password": "pa\"ss word", "quote_interval_ms": 0,
  "accounts": [
    {"id": "acc:1001", "accountCode": "1001", "paperMoney": true, "cashType": "MARGIN",
     "tradeAssetTypes": ["STOCK", "OPTION"], "currency": "USD",
     "metrics": {"equity": 50123.456, "cashWithoutLoan": 20000, "availableFunds": 30500.5,
                 "openPl": -123.45, "initialMargin": 1500},
     "positions": [
       {"uid": "p1", "accountId": "acc:1001",
        "positionKey": {"instrumentId": 11, "positionCode": "PC-AAPL"},
        "quantity": 100, "cost": 18950, "costBasis": 189.5, "time": 1700000000999,
        "takeProfit": {"price": 200.5, "type": "LIMIT"}, "stopLoss": null}
     ],
     "orders": [
       {"orderId": 1, "type": "LIMIT", "status": "WORKING", "quantity": -5, "version": 3,
        "instruments": {"AAPL": 11}, "timeInForce": "GTC", "orderChainId": 77,
        "createdTime": 1700000000999, "legs": [{"price": 190.25, "quantity": 5}]},
       {"orderId": "2", "instrument": "TSLA", "side": "BUY", "type": "MARKET",
        "status": "PENDING", "quantity": 3, "legs": []}
     ]},
    {"id": "2002", "paperMoney": false, "metrics": {"equity": 1.0}, "positions": [], "orders": []}
  ],
  "instruments": [{"id": "11", "symbol": "AAPL"}]
})json";

class JsonReportsDxtrade : public ::testing::Test {
protected:
    // The check sits in SetUp because a skip raised there keeps the test body from running.
    void SetUp() override { QVDESK_SKIP_WITHOUT_PRIVATE_KEYRING(); }
};

// The four runs go side by side against one server, and their results are then collected in
// command order.
TEST_F(JsonReportsDxtrade, RichAccount) {
    sim::Scenario scenario;
    scenario.dxtrade = json::parse(k_dxtrade);
    auto server = sim::start_dxtrade_server(scenario, {});
    ASSERT_TRUE(server) << server.error();
    const std::string base = (*server)->base_url();
    test::TempDir dir;

    // Each run has a private keyring of its own, filled from its config's credentials.
    std::vector<std::string> commands = {"status", "positions", "orders", "accounts"};
    // Declared after the temporary directory so that it is destroyed first. A future from
    // std::async waits for its thread in its destructor, so even an early exit joins the runs
    // before the directory they refer to is gone.
    std::vector<std::future<test::ProcessResult>> runs;
    for (const std::string& command : commands) {
        // The password contains a double quote, so the TOML uses a single-quoted literal string,
        // which needs no escaping. The file is written before its thread starts.
        const std::string config = dir.write(
            command + ".toml",
            fmt::format("[broker]\nbase_url = \"{}\"\nusername = \"trader\"\n"
                        "password = 'pa\"ss word'\n",
                        base));
        // The async policy forces a thread; the default one may defer the work until get() and run
        // the reports in turn. The config and command are copied because they are loop variables,
        // while the directory outlives the threads.
        runs.push_back(std::async(std::launch::async, [&dir, config, command] {
            test::ProcessOptions options;
            options.env["HOME"] = dir.path().string();
            options.env.insert(test::k_short_dxtrade_waits);
            options.unset_env = {"QVDESK_DEBUG"};
            options.timeout = std::chrono::seconds(60);
            return test::run_in_private_keyring(
                QVDESK_CLI_PATH, {"-c", config, command, "--format=json"}, options);
        }));
    }
    std::map<std::string, nlohmann::ordered_json> docs;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        SCOPED_TRACE(commands[i]);
        // Blocks until that run ends. Futures were added in the order of the commands, so the same
        // index names both.
        const auto result = runs[i].get();
        EXPECT_EQ(result.status, 0) << result.err;
        // Compared in full, so the connecting line must be the only thing on standard error; the
        // IBKR test checks just the beginning.
        EXPECT_EQ(result.err, fmt::format("Connecting to {}...\n", base));
        docs[commands[i]] = parse(result.out);
        expect_shapes(docs[commands[i]]);
    }

    const auto& status = docs["status"];
    // The inner braces stay an array: nlohmann builds an object from a braced list only when each
    // element is itself a pair that starts with a string.
    EXPECT_EQ(status["currentAccount"],
              (nlohmann::ordered_json{{"id", "acc:1001"},
                                      {"accountCode", "1001"},
                                      {"cashType", "MARGIN"},
                                      {"tradeAssetTypes", {"STOCK", "OPTION"}},
                                      {"currency", "USD"},
                                      {"paperMoney", true}}));
    const auto& metrics = status["metrics"];
    expect_float(metrics["equity"], 50123.456, "equity");
    // The scenario has the integer 20000, and the report must turn it into 20000.0.
    expect_float(metrics["cashWithoutLoan"], 20000, "cashWithoutLoan, whole");
    expect_float(metrics["availableFunds"], 30500.5, "availableFunds");
    expect_float(metrics["openPl"], -123.45, "openPl");
    expect_float(metrics["initialMargin"], 1500, "initialMargin, whole");
    for (const char* absent : {"maintenanceMargin", "netLiquidation", "stockBuyingPower",
                               "settledFunds", "dayClosedPl", "dayNetPl", "dayOpenPl"})
        EXPECT_TRUE(metrics[absent].is_null()) << absent;
    // The counts cover the current account, acc:1001; the second account has neither positions nor
    // orders.
    EXPECT_EQ(status["positionCount"], 1);
    EXPECT_EQ(status["orderCount"], 2);

    const auto& positions = docs["positions"];
    EXPECT_EQ(positions["currentAccountId"], "acc:1001");
    EXPECT_EQ(positions["positionCount"], 1);
    ASSERT_EQ(positions["positions"].size(), 1u);
    const auto& p = positions["positions"][0];
    EXPECT_EQ(p["uid"], "p1");
    EXPECT_EQ(p["accountId"], "acc:1001");
    // The scenario sends instrumentId as the number 11, and the report gives the string "11".
    EXPECT_EQ(p["positionKey"],
              (nlohmann::ordered_json{{"instrumentId", "11"}, {"positionCode", "PC-AAPL"}}));
    expect_float(p["quantity"], 100, "quantity");
    expect_float(p["cost"], 18950, "cost");
    expect_float(p["costBasis"], 189.5, "costBasis");
    // Tested apart from the value because nlohmann compares an integer and a float by value, so
    // 1700000000999.0 would pass the next line.
    EXPECT_TRUE(p["time"].is_number_integer());
    EXPECT_EQ(p["time"], 1700000000999);
    // The scenario's object comes through with its own fields and is not reduced to a price.
    EXPECT_EQ(p["takeProfit"], (nlohmann::ordered_json{{"price", 200.5}, {"type", "LIMIT"}}));
    EXPECT_TRUE(p["stopLoss"].is_null());
    // The position itself carries only id 11 and the code PC-AAPL; the scenario's instruments list
    // is what ties 11 to AAPL.
    EXPECT_EQ(p["symbol"], "AAPL");

    const auto& orders = docs["orders"];
    EXPECT_EQ(orders["orderCount"], 2);
    ASSERT_EQ(orders["orders"].size(), 2u);
    const auto& o1 = orders["orders"][0];
    EXPECT_EQ(o1["orderId"], "1");
    EXPECT_EQ(o1["version"], 3);
    // This order has no instrument field; the name is the key of its instruments object, {"AAPL":
    // 11}.
    EXPECT_EQ(o1["instrument"], "AAPL");
    // The scenario gives this order no side: the quantity of -5 makes it a SELL, and the reported
    // quantity still keeps its sign.
    EXPECT_EQ(o1["side"], "SELL");
    EXPECT_EQ(o1["type"], "LIMIT");
    EXPECT_EQ(o1["status"], "WORKING");
    EXPECT_EQ(o1["orderChainId"], "77");
    EXPECT_EQ(o1["timeInForce"], "GTC");
    // createdTime 1700000000999 is in milliseconds. Its whole seconds, 1700000000, are 22:13:20,
    // and the remaining 999 ms are cut off; rounding would give 22:13:21.
    EXPECT_EQ(o1["issueTime"], "2023-11-14T22:13:20Z");
    expect_float(o1["quantity"], -5, "quantity");
    ASSERT_EQ(o1["legs"].size(), 1u);
    expect_float(o1["legs"][0]["price"], 190.25, "leg price");
    expect_float(o1["legs"][0]["quantity"], 5, "leg quantity");
    // The leg was sent without an instrument, and the order's AAPL is not copied into it.
    EXPECT_TRUE(o1["legs"][0]["instrument"].is_null());
    // Stays null even for a LIMIT order: the 190.25 was given on the leg and is reported only
    // there.
    EXPECT_TRUE(o1["limitPrice"].is_null());
    const auto& o2 = orders["orders"][1];
    EXPECT_EQ(o2["instrument"], "TSLA");
    // An empty list that was sent must remain [] and not become null.
    EXPECT_EQ(o2["legs"], nlohmann::ordered_json::array());
    expect_float(o2["quantity"], 3, "quantity");

    const auto& accounts = docs["accounts"];
    EXPECT_EQ(accounts["currentAccountId"], "acc:1001");
    EXPECT_EQ(accounts["accountCount"], 2);
    ASSERT_EQ(accounts["accounts"].size(), 2u);
    // An account without a code reports null and does not repeat its id; the other unsent texts
    // and the asset type list are null as well.
    EXPECT_EQ(accounts["accounts"][1],
              (nlohmann::ordered_json{{"id", "2002"},
                                      {"accountCode", nullptr},
                                      {"cashType", nullptr},
                                      {"tradeAssetTypes", nullptr},
                                      {"currency", nullptr},
                                      {"paperMoney", false}}));
}

// Wrong use of the option must end with status 2, an empty standard output and a message that
// names the offending word.
TEST(JsonReports, FormatValueIsChecked) {
    test::TempDir dir;
    test::ProcessOptions options;
    options.env["HOME"] = dir.path().string();
    // In order: an unknown format, an option with its value left out, a command that does not take
    // the option, and the option placed before the command.
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"status", "--format", "xml"}, "xml"},
        {{"orders", "--format"}, "--format"},
        {{"probe-history", "--format", "json"}, "--format"},
        {{"--format", "json", "status"}, "--format"},
    };
    for (const auto& row : cases) {
        // Reading two arguments is valid because the shortest row has exactly two.
        SCOPED_TRACE(row.args[0] + " " + row.args[1]);
        const auto result = test::run_process(QVDESK_CLI_PATH, row.args, options);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_THAT(result.err, HasSubstr(row.says));
        // The successful runs begin standard error with this word, so its absence shows the
        // arguments were refused before connecting.
        EXPECT_THAT(result.err, testing::Not(HasSubstr("Connecting")));
    }
}

}  // namespace
}  // namespace qvdesk
