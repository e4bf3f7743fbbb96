// The real qvdesk-cli against the simulator's DXtrade side over loopback. Every run of the CLI
// happens under `unshare --user --map-root-user`, so it has a private user keyring: the
// credentials in its config are migrated there and the real keyring is never touched.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dxtrade/browser_headers.hpp"
#include "dxtrade/loopback_server.hpp"
#include "sim/dxtrade_server.hpp"
#include "support/dxtrade_waits.hpp"
#include "support/namespaces.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace qvdesk {
namespace {

using json = nlohmann::json;
using test::ProcessOptions;
using test::ProcessResult;

// Accounts with a string and a numeric id; positions that get their symbol through the
// position key, fall back to the position code, or carry a long symbol; orders completed
// from `instruments` and the signed quantity.
const char* k_rich = R"json({
  "username": "trader", "password": "pa\"ss word", "quote_interval_ms": 0,
  "accounts": [
    {"id": "acc:1001", "accountCode": "1001", "paperMoney": true, "cashType": "MARGIN",
     "tradeAssetTypes": ["STOCK", "OPTION"], "currency": "USD",
     "metrics": {"equity": 50123.456, "cashWithoutLoan": 20000, "availableFunds": 30500.5,
                 "openPl": -123.45, "initialMargin": 1500, "stockBuyingPower": 61000},
     "positions": [
       {"uid": "p1", "positionKey": {"instrumentId": "11", "positionCode": "PC-AAPL"},
        "quantity": 100, "cost": 18950, "costBasis": 189.5},
       {"uid": "p2", "positionKey": {"instrumentId": "99", "positionCode": "PC-UNKNOWN"},
        "quantity": -25, "cost": -1000.25, "costBasis": 40.01},
       {"uid": "p3", "symbol": "BRK.B-LONGNAME", "quantity": 0.5}
     ],
     "orders": [
       {"orderId": "1", "type": "LIMIT", "status": "WORKING", "quantity": -5,
        "instruments": {"MSFT": 12, "AAPL": 11}, "timeInForce": "GTC",
        "createdTime": 1700000000999, "legs": [{"price": 190.25, "quantity": 5}]},
       {"orderId": "2", "instrument": "TSLA", "side": "BUY", "type": "MARKET",
        "status": "PENDING", "quantity": 3, "legs": []},
       {"orderId": "3", "type": "STOP", "quantity": 0, "instruments": {"NVDA": 14}}
     ]},
    {"id": 2002, "metrics": {"equity": 1.0},
     "positions": [{"uid": "q1", "symbol": "XOM", "quantity": 1}], "orders": []}
  ],
  "instruments": [{"id": "11", "symbol": "AAPL"}, {"id": "12", "symbol": "MSFT"}]
})json";

class DxtradeSession : public ::testing::Test {
protected:
    void SetUp() override { QVDESK_SKIP_WITHOUT_PRIVATE_KEYRING(); }

    void start(json dxtrade, bool tls = false) {
        sim::Scenario scenario;
        scenario.dxtrade = std::move(dxtrade);
        auto started = sim::start_dxtrade_server(scenario, {.port = 0, .tls = tls});
        ASSERT_TRUE(started.has_value()) << started.error();
        server_ = std::move(*started);
    }

    // A config with credentials (migrated into the run's private keyring).
    std::string config(const std::string& base_url, const std::string& extra = "",
                       bool credentials = true, const std::string& name = "config.toml") {
        std::string text = fmt::format("[broker]\nbroker_type = \"dxtrade\"\nbase_url = {}\n",
                                       json(base_url).dump());
        if (credentials) text += "username = \"trader\"\npassword = 'pa\"ss word'\n";
        text += extra;
        return dir_.write(name, text);
    }

    ProcessOptions options() const {
        ProcessOptions options;
        options.env["HOME"] = dir_.path().string();
        options.env.insert(test::k_short_dxtrade_waits);
        options.unset_env.push_back("QVDESK_DEBUG");
        options.timeout = std::chrono::seconds(60);
        return options;
    }

    ProcessResult run(const std::string& config_path, const std::string& command,
                      ProcessOptions opts) const {
        return test::run_in_private_keyring(QVDESK_CLI_PATH, {"-c", config_path, command}, opts);
    }
    ProcessResult run(const std::string& config_path, const std::string& command) const {
        return run(config_path, command, options());
    }

    json events(const std::string& kind) const {
        json out = json::array();
        for (const auto& entry : server_->requests())
            if (entry["kind"] == kind) out.push_back(entry);
        return out;
    }
    json requests_to(const std::string& path) const {
        json out = json::array();
        for (const auto& entry : events("request"))
            if (entry["target"].get<std::string>().rfind(path, 0) == 0) out.push_back(entry);
        return out;
    }

    test::TempDir dir_;
    std::unique_ptr<sim::DxtradeServer> server_;
};

TEST_F(DxtradeSession, FourReportsOfARichAccount) {
    start(json::parse(k_rich));
    const struct {
        const char* command;
        const char* out;
    } cases[] = {
        {"status",
         "=== Account Status ===\n"
         "Account:  acc:1001 (1001)\n"
         "Type:     Paper\n"
         "Currency: USD\n"
         "\n"
         "--- Metrics ---\n"
         "Equity:              50123.46\n"
         "Cash Balance:        20000.00\n"
         "Available Funds:     30500.50\n"
         "Open P&L:             -123.45\n"
         "Initial Margin:       1500.00\n"
         "\n"
         "Positions: 3\n"
         "Orders:    3\n"},
        {"positions",
         "Symbol          Qty         Cost   Cost Basis\n"
         "----------------------------------------------\n"
         "AAPL          100.0     18950.00       189.50\n"
         "PC-UNKNOWN    -25.0     -1000.25        40.01\n"
         "BRK.B-LONGNAME      0.5         0.00         0.00\n"},
        {"orders",
         "Symbol       Side     Type      Qty      Price     Status\n"
         "----------------------------------------------------------\n"
         "AAPL         SELL    LIMIT      5.0     190.25    WORKING\n"
         "TSLA          BUY   MARKET      3.0       0.00    PENDING\n"
         "NVDA          BUY     STOP      0.0       0.00          ?\n"},
        {"accounts",
         "=== Accounts ===\n"
         "  acc:1001 (1001) - Paper STOCK, OPTION *\n"
         "  2002 (?) - Live \n"},
    };
    // Each run has its own namespace, hence its own keyring: each config holds the credentials.
    std::vector<std::future<ProcessResult>> runs;
    for (const auto& row : cases) {
        const std::string path = config(server_->base_url(), "", true,
                                        std::string(row.command) + ".toml");
        runs.push_back(std::async(std::launch::async,
                                  [this, path, command = std::string(row.command)] {
                                      return run(path, command);
                                  }));
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].command);
        const ProcessResult result = runs[i].get();
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, cases[i].out);
        EXPECT_EQ(result.err.find("pa\"ss"), std::string::npos) << "password leaked";
    }
}

TEST_F(DxtradeSession, LoginRefusedShowsThePlatformsAnswer) {
    start(json{{"faults", {{"login_refused", true}}}});
    const ProcessResult result = run(config(server_->base_url()), "status");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              fmt::format("Connecting to {}...\n"
                          "Connection failed: login failed: Login failed: {{\n"
                          "  \"loginInfoTO\": {{\n"
                          "    \"errorCode\": \"INVALID_CREDENTIALS\",\n"
                          "    \"errorMessage\": \"Invalid username or password\",\n"
                          "    \"successful\": false\n"
                          "  }}\n"
                          "}}\n",
                          server_->base_url()));
    EXPECT_EQ(events("ws_open").size(), 0u);
}

// Headers as the platform sees them, minus what the HTTP client adds on its own (Host,
// User-Agent, Content-Length) and minus the Cookie lines: the client's own cookie store adds a
// second one, and the simulator's parser groups repeated names, so their place is not kept.
std::vector<std::pair<std::string, std::string>> browser_headers(const json& request) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& header : request["headers"]) {
        const std::string name = header[0];
        if (name == "Host" || name == "User-Agent" || name == "Content-Length" ||
            name == "Cookie")
            continue;
        out.emplace_back(name, header[1]);
    }
    return out;
}

std::vector<std::string> cookie_lines(const json& request) {
    std::vector<std::string> out;
    for (const auto& header : request["headers"])
        if (header[0] == "Cookie") out.push_back(header[1]);
    return out;
}

std::string header(const json& request, const std::string& name) {
    for (const auto& h : request["headers"])
        if (h[0] == name) return h[1];
    return "<absent>";
}

// Missing CSRF meta, a trailing "/" in base_url and a configured account other than the
// current one: the header sets in order, an empty X-CSRF-Token, one switch request, the first
// socket closed and the report taken from the second connection.
TEST_F(DxtradeSession, SwitchToAnotherAccountReopensThePushChannel) {
    json scenario = json::parse(k_rich);
    scenario["faults"] = {{"no_csrf", true}};
    scenario["accounts"][1]["paperMoney"] = true;
    start(scenario);
    const std::string base = server_->base_url();
    const ProcessResult result =
        run(config(base + "/", "[account]\nid = \"2002\"\n"), "status");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out,
              "=== Account Status ===\n"
              "Account:  2002 (?)\n"
              "Type:     Paper\n"
              "\n"
              "--- Metrics ---\n"
              "Equity:                  1.00\n"
              "\n"
              "Positions: 1\n"
              "Orders:    0\n");

    const json log = server_->requests();
    std::vector<std::string> sequence;
    for (const auto& entry : log) {
        const std::string kind = entry["kind"];
        // The close races with the next upgrade; the last socket drops when the run ends.
        if (kind == "ws_closed_by_client" || kind == "ws_dropped") continue;
        const std::string target = entry.value("target", "");
        sequence.push_back(kind == "request" ? entry["method"].get<std::string>() + " " +
                                                   target.substr(0, target.find('?'))
                                             : kind);
    }
    const std::vector<std::string> expected_sequence = {
        "GET /", "POST /api/auth/login", "GET /client/connector", "ws_open",
        "POST /api/accounts/switch", "switch", "GET /client/connector", "ws_open"};
    EXPECT_EQ(sequence, expected_sequence);
    ASSERT_EQ(events("ws_closed_by_client").size(), 1u);
    EXPECT_EQ(events("ws_closed_by_client")[0]["connection"], 1);
    EXPECT_EQ(events("ws_open")[1]["account"], "2002");

    const json page = requests_to("/")[0];
    EXPECT_EQ(browser_headers(page), test::expected_page_headers());
    EXPECT_EQ(header(page, "User-Agent"),
              "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/133.0.0.0 Safari/537.36");

    const json login = requests_to("/api/auth/login")[0];
    EXPECT_EQ(browser_headers(login), test::expected_xhr_headers(base));
    // Our jar's line (name order) is among the Cookie lines.
    const auto login_cookies = cookie_lines(login);
    EXPECT_TRUE(std::any_of(login_cookies.begin(), login_cookies.end(), [](const std::string& c) {
        return c.rfind("DXVISITOR=", 0) == 0;
    }));

    const json switch_request = requests_to("/api/accounts/switch")[0];
    EXPECT_EQ(switch_request["target"], "/api/accounts/switch?accountId=2002");
    EXPECT_EQ(browser_headers(switch_request), test::expected_xhr_headers(base, {.csrf = ""}));
    const auto switch_cookies = cookie_lines(switch_request);
    EXPECT_TRUE(std::any_of(switch_cookies.begin(), switch_cookies.end(), [](const std::string& c) {
        return c.rfind("DXROUTE=", 0) == 0 && c.find("; JSESSIONID=") != std::string::npos;
    }));

    // The upgrade carries no browser headers, only the protocol ones, Cookie and Origin.
    const json upgrade = requests_to("/client/connector")[0];
    std::vector<std::string> upgrade_names;
    for (const auto& h : upgrade["headers"]) upgrade_names.push_back(h[0]);
    EXPECT_EQ(upgrade_names,
              (std::vector<std::string>{"Host", "Connection", "Upgrade", "Sec-WebSocket-Version",
                                        "Sec-WebSocket-Key", "Cookie", "Origin"}));
    EXPECT_EQ(header(upgrade, "Origin"), base);
}

TEST_F(DxtradeSession, SwitchToTheCurrentAccountKeepsTheChannel) {
    start(json::parse(k_rich));
    // A pause of its own, to show it is kept.
    ProcessOptions opts = options();
    opts.env[test::k_short_dxtrade_waits.first] += ",switch_pause=1500";
    const auto began = std::chrono::steady_clock::now();
    const ProcessResult result =
        run(config(server_->base_url(), "[account]\nid = \"acc:1001\"\n"), "positions", opts);
    const auto elapsed = std::chrono::steady_clock::now() - began;
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("AAPL"), std::string::npos);
    EXPECT_EQ(events("switch").size(), 1u);
    EXPECT_EQ(events("ws_open").size(), 1u);
    // The pause after the switch comes on top of the collection's second after ACCOUNTS.
    EXPECT_GE(elapsed, std::chrono::milliseconds(2500));
}

TEST_F(DxtradeSession, RejectedSwitchIsReportedAndTheRunGoesOn) {
    json scenario = json::parse(k_rich);
    scenario["faults"] = {{"switch_status", 403}};
    start(scenario);
    const ProcessResult result = run(config(server_->base_url()), "status");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("Account:  acc:1001 (1001)"), std::string::npos);
    EXPECT_NE(result.err.find("[auth] switch_account got 403 for account acc:1001: "
                              "{\"errorCode\":\"FORBIDDEN\",\"description\":\"Account switch not "
                              "allowed\"}\n"),
              std::string::npos)
        << result.err;
}

TEST_F(DxtradeSession, ConnectFailuresEndWithStatusOne) {
    json live = json::parse(k_rich);
    live["accounts"][0]["paperMoney"] = false;
    const auto with_fault = [](const char* fault, json value) {
        json scenario = json::parse(k_rich);
        scenario["faults"] = {{fault, std::move(value)}};
        return scenario;
    };
    const struct {
        const char* name;
        json scenario;
        const char* error;
    } cases[] = {
        {"live account", live,
         "Connection failed: live account guard: account acc:1001 is not a paper account "
         "(paperMoney=Some(false)). Set allow_live = true to trade on live accounts.\n"},
        {"upgrade declined", with_fault("upgrade_status", 403),
         "Connection failed: WebSocket error: HTTP error: 403 Forbidden\n"},
        // No ACCOUNTS message: the collection runs its accounts_window, there is no current
        // account.
        {"no accounts message", with_fault("no_accounts", true),
         "Connection failed: live account guard: account unknown is not a paper account "
         "(paperMoney=None). Set allow_live = true to trade on live accounts.\n"},
    };
    std::vector<std::unique_ptr<sim::DxtradeServer>> servers;
    std::vector<std::future<ProcessResult>> runs;
    for (const auto& row : cases) {
        start(row.scenario);
        const std::string cfg =
            config(server_->base_url(), "", true, std::string(row.name) + ".toml");
        runs.push_back(std::async(std::launch::async, [this, cfg] { return run(cfg, "status"); }));
        servers.push_back(std::move(server_));
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const ProcessResult result = runs[i].get();
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        const std::string& err = result.err;
        EXPECT_TRUE(err.size() >= std::strlen(cases[i].error) &&
                    err.compare(err.size() - std::strlen(cases[i].error), std::string::npos,
                                cases[i].error) == 0)
            << err;
    }
}

// The tests' short waits come through an environment variable; one that does not parse ends
// the run before anything reaches the platform.
TEST_F(DxtradeSession, WaitsThatDoNotParseEndTheRunBeforeLoggingIn) {
    start(json::parse(k_rich));
    const std::string cfg = config(server_->base_url());
    for (const char* waits : {"switch_pause", "switch_pause=-1", "switch_pause=1s", "pause=0",
                              "switch_pause=0,,"}) {
        SCOPED_TRACE(waits);
        ProcessOptions opts = options();
        opts.env[test::k_short_dxtrade_waits.first] = waits;
        const ProcessResult result = run(cfg, "status", opts);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find("\nConnection failed: config error: QVDESK_TEST_DXTRADE_WAITS "
                                  "must be name=milliseconds pairs separated by commas"),
                  std::string::npos)
            << result.err;
    }
    EXPECT_EQ(requests_to("/api/auth/login").size(), 0u);
}

TEST_F(DxtradeSession, ServerClosingDuringCollectionKeepsWhatArrived) {
    json scenario = json::parse(k_rich);
    scenario["faults"] = {{"close_during_collection", true}};
    start(scenario);
    // The collection ends at ACCOUNTS and then at the close, not by the clock: with windows
    // longer than any hold-up, what it keeps depends on the order of the messages alone.
    ProcessOptions opts = options();
    opts.env[test::k_short_dxtrade_waits.first] =
        "accounts_window=25000,after_accounts_window=25000,collection_read_timeout=250,"
        "switch_pause=0";
    const ProcessResult result = run(config(server_->base_url()), "status", opts);
    ASSERT_EQ(result.status, 0) << result.err;
    // ACCOUNTS and the metrics arrived; the positions and orders never did.
    EXPECT_NE(result.out.find("Account:  acc:1001 (1001)"), std::string::npos);
    EXPECT_NE(result.out.find("Equity:              50123.46"), std::string::npos);
    EXPECT_NE(result.out.find("Positions: 0\nOrders:    0\n"), std::string::npos);
}

// One private keyring for both runs: the first stores the credentials and logs in, the second
// has none in its config and logs in from the keyring. A third namespace, empty, says the
// entry is missing and how to store it again.
TEST_F(DxtradeSession, CredentialsComeFromTheKeyring) {
    start(json::parse(k_rich));
    const std::string with = config(server_->base_url(), "", true, "with.toml");
    const std::string without = config(server_->base_url(), "", false, "without.toml");
    ProcessOptions opts = options();
    const ProcessResult both = test::run_in_private_keyring(
        "sh",
        {"-c",
         "\"$0\" -c \"$1\" accounts && echo first-ok && \"$0\" -c \"$2\" accounts && echo "
         "second-ok",
         QVDESK_CLI_PATH, with, without},
        opts);
    EXPECT_EQ(both.status, 0) << both.err;
    EXPECT_EQ(both.out,
              "=== Accounts ===\n  acc:1001 (1001) - Paper STOCK, OPTION *\n  2002 (?) - Live \n"
              "first-ok\n"
              "=== Accounts ===\n  acc:1001 (1001) - Paper STOCK, OPTION *\n  2002 (?) - Live \n"
              "second-ok\n");
    EXPECT_EQ(test::read_file(with).find("password"), std::string::npos);
    EXPECT_EQ(requests_to("/api/auth/login").size(), 2u);

    const ProcessResult empty = run(without, "status");
    EXPECT_EQ(empty.status, 1);
    EXPECT_NE(empty.err.find("Connection failed: config error: Failed to load username from "
                             "keyring: "),
              std::string::npos)
        << empty.err;
    EXPECT_NE(empty.err.find("do not survive a reboot"), std::string::npos) << empty.err;
    // The safe way first: login, then the file.
    EXPECT_LT(empty.err.find("run `qvdesk-cli login`"), empty.err.find("into the config"))
        << empty.err;
}

// A hostile platform's texts reach the terminal with their control characters shown, not
// obeyed: in the reports on standard output and in the error line on standard error.
TEST_F(DxtradeSession, ControlCharactersFromThePlatformAreShownEscaped) {
    json scenario = json::parse(k_rich);
    scenario["accounts"][0]["id"] = "acc\u001b]0;owned\u0007";
    scenario["accounts"][0]["tradeAssetTypes"] = {"STOCK\u009b2J", "caf\u00e9"};
    scenario["accounts"][0]["positions"][2]["symbol"] = "\u001b[31mRED";
    scenario["current_account"] = "acc\u001b]0;owned\u0007";
    start(scenario);
    const ProcessResult accounts = run(config(server_->base_url(), "", true, "a.toml"), "accounts");
    ASSERT_EQ(accounts.status, 0) << accounts.err;
    EXPECT_EQ(accounts.out,
              "=== Accounts ===\n"
              "  acc\\x1b]0;owned\\x07 (1001) - Paper STOCK\\u009b2J, caf\u00e9 *\n"
              "  2002 (?) - Live \n");
    const ProcessResult positions =
        run(config(server_->base_url(), "", true, "p.toml"), "positions");
    ASSERT_EQ(positions.status, 0) << positions.err;
    EXPECT_NE(positions.out.find("\\x1b[31mRED      0.5"), std::string::npos) << positions.out;

    test::LoopbackServer hostile([](test::Conn& conn) {
        if (test::read_http_request(conn))
            conn.write(test::http_response(500, "Oops", "down\x1b[2J\r\n[auth] fake line"));
    });
    const std::string base = hostile.url("http");
    const ProcessResult failed = run(config(base, "", true, "h.toml"), "status");
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err, fmt::format("Connecting to {}...\nConnection failed: HTTP error: HTTP 500 "
                                      "from {}/: down\\x1b[2J\\x0d\\x0a[auth] fake line\n",
                                      base, base));
}

// A base_url that would carry the password in the clear, or spread a password written into it,
// is refused before anything is sent or shown: parsed as libcurl parses it, so one slash or
// capitals make no way around the rule.
TEST_F(DxtradeSession, BaseUrlsThatWouldGiveThePasswordAwayAreRefusedFirst) {
    start(json::parse(k_rich));
    const std::string port = server_->base_url().substr(server_->base_url().rfind(':') + 1);
    const struct {
        const char* name;
        std::string base_url;
        std::string error;
    } cases[] = {
        {"plain http elsewhere", "http://dx.example.com/",
         "base_url http://dx.example.com uses plain http, which would send the password "
         "unencrypted; use https (plain http is accepted only for loopback addresses)"},
        {"one slash", "HTTP:/dx.example.com:8080",
         "base_url http://dx.example.com:8080 uses plain http, which would send the password "
         "unencrypted; use https (plain http is accepted only for loopback addresses)"},
        {"credentials in the URL", "http://trader:secret@127.0.0.1:" + port,
         "base_url holds a user name or password, which would go out with every request and "
         "every line that shows the URL: remove them from it (keep only scheme, host, port and "
         "path) and store the credentials with `qvdesk-cli login`"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const ProcessResult result = run(config(row.base_url, "", true, "c.toml"), "status");
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "Connection failed: config error: " + row.error + "\n");
    }
    EXPECT_TRUE(events("request").empty());
}

// A config another user could have changed may name any server: no password goes out for it.
TEST_F(DxtradeSession, AConfigOthersCanWriteSendsNoPassword) {
    start(json::parse(k_rich));
    const std::string path = config(server_->base_url(), "", false, "shared.toml");
    ASSERT_EQ(::chmod(path.c_str(), 0606), 0);
    const ProcessResult result = run(path, "status");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              fmt::format("Connecting to {0}...\nConnection failed: config error: {1} could have "
                          "been changed by another user: {1} is writable by group or others, so "
                          "no password is sent to the base_url it names. Run `chmod go-w {1}` "
                          "and try again.\n",
                          server_->base_url(), path));
    EXPECT_TRUE(events("request").empty());
}

// The environment neither adds trust nor takes the TLS secrets: SSLKEYLOGFILE, which libcurl
// would write every session's keys to, is never written.
TEST_F(DxtradeSession, SelfSignedCertificateIsRefusedWhateverTheEnvironmentSays) {
    start(json::parse(k_rich), /*tls=*/true);
    const std::string cert = dir_.write("sim.pem", server_->certificate_pem());
    ProcessOptions opts = options();
    opts.env["SSL_CERT_FILE"] = cert;
    opts.env["CURL_CA_BUNDLE"] = cert;
    const std::string key_log = dir_.file("keys.log");
    opts.env["SSLKEYLOGFILE"] = key_log;
    const ProcessResult result = run(config(server_->base_url()), "status", opts);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("Connection failed: HTTP error: "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("self-signed certificate"), std::string::npos) << result.err;
    EXPECT_TRUE(requests_to("/").empty());
    EXPECT_FALSE(std::filesystem::exists(key_log));
}

}  // namespace
}  // namespace qvdesk
