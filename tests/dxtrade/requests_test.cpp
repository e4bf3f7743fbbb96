// The REST operations of DxTradeHandle against the in-process simulator over loopback: what
// reaches the platform byte for byte (bodies, targets, header sets), what the answers give,
// and the diagnostic lines. The session comes from our own login, so no keyring is involved.
#include "dxtrade/handle.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "browser_headers.hpp"
#include "dxtrade/requests.hpp"
#include "loopback_server.hpp"
#include "sim/dxtrade_server.hpp"
#include "support/debug_switch.hpp"
#include "support/matchers.hpp"
#include "support/ports.hpp"
#include "support/tickets.hpp"

namespace qvdesk::dxtrade {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The subscription and history lines are debug lines; the [order] lines are written anyway.
const bool k_debug_on = test::debug_switch_on();

// Fixed so that request ids and headers can be predicted. It has the shape of a version 4 UUID,
// with 4 leading the third group and 8 the fourth, which the close test's pattern demands of the
// end of a request id.
constexpr const char* k_tracking = "1f2e3d4c-0000-4000-8000-00000000abcd";

// A logged-in session on a fresh simulator; `dxtrade` is laid over the demo data.
class Session {
public:
    // Starts the simulator, logs in and builds the handle from that login. Either step failing
    // throws, so a test ends there instead of running without a session. Passing nullopt as the
    // account gives a handle that has none to fall back on.
    explicit Session(json dxtrade = json::object(),
                     std::optional<std::string> account = std::string("default:1102453")) {
        sim::Scenario scenario;
        scenario.dxtrade = std::move(dxtrade);
        auto started = sim::start_dxtrade_server(scenario, {});
        if (!started) throw std::runtime_error(started.error());
        server_ = std::move(*started);
        // The client that logs in is the one later moved into the handle, so what it gathered
        // during the login, such as its own cookie store, goes along.
        auto client = std::make_unique<HttpClient>();
        auto session = login(*client, server_->base_url(), "demo", "demo-pass");
        if (!session) throw std::runtime_error(session.error().to_string());
        // Has to be read before the jar is moved into the handle below.
        cookie_ = session->jar.to_header_string();
        handle_ = std::make_unique<DxTradeHandle>(server_->base_url(), session->csrf_token,
                                                  k_tracking, std::move(client),
                                                  std::move(session->jar), std::move(account));
        // The token was passed on without a move, unlike the jar, so it is still intact here.
        csrf_ = session->csrf_token;
    }

    DxTradeHandle& handle() { return *handle_; }
    std::string base() const { return server_->base_url(); }
    const std::string& csrf() const { return csrf_; }
    const std::string& cookie() const { return cookie_; }

    // Requests received after the login, in order.
    json requests() const {
        // Builds a new array on each call from the server's record, so a result a test holds does
        // not grow with later requests.
        json out = json::array();
        for (const auto& entry : server_->requests()) {
            if (entry["kind"] != "request") continue;
            const std::string target = entry["target"];
            // The login's own traffic is recognised by its target and not by when it happened, so
            // index 0 is the first request a test made itself.
            if (target == "/" || target == "/api/auth/login") continue;
            out.push_back(entry);
        }
        return out;
    }
    // Needs at least one request after the login, because back() on an empty array is undefined.
    // The element is copied out before the temporary array goes away.
    json last_request() const { return requests().back(); }

private:
    // Declared before the handle so that it is destroyed after it: the handle and its client go
    // while the server still exists.
    std::unique_ptr<sim::DxtradeServer> server_;
    std::unique_ptr<DxTradeHandle> handle_;
    std::string csrf_;
    std::string cookie_;
};

// Swaps the changing request id for "<ID>" so that a whole body can be compared with fixed text,
// and hands the id back through the second parameter.
std::string replace_request_id(std::string body, std::string& id) {
    static const std::regex pattern(R"re("requestId":"([^"]*)")re");
    std::smatch match;
    // Without a requestId the body comes back as it was and id is untouched, so the caller's
    // comparison with "<ID>" fails.
    if (!std::regex_search(body, match, pattern)) return body;
    // The match holds positions inside body, so body must not change until the text before and
    // after the id has been copied out.
    id = match[1];
    return std::string(match.prefix()) + R"("requestId":"<ID>")" + std::string(match.suffix());
}

// Keeps absent and empty apart: an absent id stays absent and "" becomes a present empty string,
// which the row "instrument id empty" relies on.
std::optional<std::string> optional_text(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    return std::string(*text);
}

// One ticket and the parts of the JSON it should produce. The first group goes into the ticket,
// and the second is placed into a template of the body.
struct OrderCase {
    const char* name;
    const char* side;
    double quantity;
    const char* type;
    std::optional<double> limit;
    std::optional<std::string_view> effect;
    std::optional<std::string_view> instrument_id;
    // Expected pieces, written by hand.
    const char* quantity_text;
    // This and the next member bring their own trailing comma, so an empty one leaves no stray
    // comma in the expected JSON.
    const char* limit_member;  // "" or "\"limitPrice\":…,"
    const char* id_member;     // "" or "\"instrumentId\":…,"
    const char* effect_text;
};

// Covers how side and quantity become one signed number, when a limit price is sent and which
// instrument ids are accepted, by comparing the complete body text.
TEST(DxTradeRequests, OrderBodiesReachThePlatformAsCompactJsonInNameOrder) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    // The side alone decides the sign, so SELL gives -3 for both 3 and -3, and BUY gives 3 for
    // both. Whole values are written as integers and held at the 64-bit limits, as with 1e300, but
    // zero stays "0.0". An instrument id that does not read completely as a 64-bit integer, such
    // as 12a or +-5, is left out.
    const OrderCase cases[] = {
        {"SELL 3", "SELL", 3, "MARKET", {}, {}, {}, "-3", "", "", "OPENING"},
        {"lower-case sell is not SELL", "sell", 3, "MARKET", {}, {}, {}, "3", "", "", "OPENING"},
        {"SELL -3: the side alone signs", "SELL", -3, "MARKET", {}, {}, {}, "-3", "", "", "OPENING"},
        {"BUY -3 loses the sign", "BUY", -3, "MARKET", {}, {}, {}, "3", "", "", "OPENING"},
        {"2.0 is an integer", "BUY", 2.0, "MARKET", {}, {}, {}, "2", "", "", "OPENING"},
        {"0.5 stays a fraction", "BUY", 0.5, "MARKET", {}, {}, {}, "0.5", "", "", "OPENING"},
        {"zero is 0.0", "BUY", 0, "MARKET", {}, {}, {}, "0.0", "", "", "OPENING"},
        {"a sell of zero is 0.0 too", "SELL", 0, "MARKET", {}, {}, {}, "0.0", "", "", "OPENING"},
        {"NaN is null", "BUY", nan, "MARKET", {}, {}, {}, "null", "", "", "OPENING"},
        {"1e300 saturates", "BUY", 1e300, "MARKET", {}, {}, {}, "9223372036854775807", "", "",
         "OPENING"},
        {"SELL 1e300 saturates low", "SELL", 1e300, "MARKET", {}, {}, {},
         "-9223372036854775808", "", "", "OPENING"},
        {"infinity counts as whole", "BUY", std::numeric_limits<double>::infinity(), "MARKET", {},
         {}, {}, "9223372036854775807", "", "", "OPENING"},
        {"LIMIT with a price", "BUY", 10, "LIMIT", 150.0, {}, {}, "10", "\"limitPrice\":150.0,", "",
         "OPENING"},
        {"STOP_LIMIT with a price", "BUY", 10, "STOP_LIMIT", 99.25, {}, {}, "10",
         "\"limitPrice\":99.25,", "", "OPENING"},
        {"LIMIT without a price", "BUY", 10, "LIMIT", {}, {}, {}, "10", "", "", "OPENING"},
        {"MARKET with a price", "BUY", 10, "MARKET", 150.0, {}, {}, "10", "", "", "OPENING"},
        {"instrument id +12", "BUY", 1, "MARKET", {}, {}, "+12", "1", "", "\"instrumentId\":12,",
         "OPENING"},
        {"instrument id -5", "BUY", 1, "MARKET", {}, {}, "-5", "1", "", "\"instrumentId\":-5,",
         "OPENING"},
        {"instrument id 12a", "BUY", 1, "MARKET", {}, {}, "12a", "1", "", "", "OPENING"},
        {"instrument id empty", "BUY", 1, "MARKET", {}, {}, "", "1", "", "", "OPENING"},
        {"instrument id +-5", "BUY", 1, "MARKET", {}, {}, "+-5", "1", "", "", "OPENING"},
        {"instrument id past 64 bits", "BUY", 1, "MARKET", {}, {}, "9223372036854775808", "1", "",
         "", "OPENING"},
        {"position effect given", "BUY", 1, "MARKET", {}, "CLOSING", {}, "1", "", "", "CLOSING"},
    };
    // Shared by all rows, so the simulator's order ids run on: the first row gets 700001, the
    // second 700002. The answer check computes the id from the row's index and holds while each
    // row places exactly one order.
    Session session;
    // Four digits without a leading zero, because request_number gives values from 1000 to 9999,
    // followed by the handle's tracking value.
    const std::regex id_pattern(fmt::format("gwt-uid-[1-9][0-9]{{3}}-{}", k_tracking));
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // An absent effect becomes OPENING in the body, and CLOSING is passed through.
        const auto placed = session.handle().place_order(
            test::ticket("AAPL", row.side, row.quantity, row.type, row.limit, "GTC",
                         "default:1102453", optional_text(row.instrument_id),
                         optional_text(row.effect)));
        ASSERT_TRUE(placed.has_value()) << placed.error().to_string();
        // The record grows with each row, so this row's two requests are the last two, the
        // pre-check before the order.
        const json requests = session.requests();
        ASSERT_GE(requests.size(), 2u);
        const json& precheck = requests[requests.size() - 2];
        const json& order = requests[requests.size() - 1];
        EXPECT_EQ(precheck["target"], "/api/prospectiveMetrics/orders/single");
        EXPECT_EQ(order["target"], "/api/orders/single");
        // Equality includes the request id, so the pre-check and the order have to share one id
        // and not draw one each.
        EXPECT_EQ(precheck["body"], order["body"]);
        std::string id;
        // Members stand in alphabetical order, so the optional pieces have fixed places:
        // instrumentId opens the leg, and limitPrice sits between legs and orderSide. For the row
        // "LIMIT with a price" that piece reads "limitPrice":150.0 and a comma.
        EXPECT_EQ(replace_request_id(order["body"], id),
                  fmt::format(R"({{"accountId":"default:1102453","directExchange":false,)"
                              R"("legs":[{{{}"positionEffect":"{}","ratioQuantity":1,)"
                              R"("symbol":"AAPL"}}],{}"orderSide":"{}","orderType":"{}",)"
                              R"("quantity":{},"requestId":"<ID>","timeInForce":"GTC"}})",
                              row.id_member, row.effect_text, row.limit_member, row.side,
                              row.type, row.quantity_text));
        // The id was filled in by the call above, so this check cannot come first.
        EXPECT_TRUE(std::regex_match(id, id_pattern)) << id;
        // The order answer goes back unparsed.
        EXPECT_EQ(placed->text, fmt::format(R"({{"orderId":"{}","requestId":"{}"}})",
                                            700000 + (&row - cases) + 1, id));
    }
}

TEST(DxTradeRequests, WithoutAnAccountTheOrderSaysEmptyAndTheCloseSaysNothing) {
    // The handle has no account of its own, and neither call below names one.
    Session session(json::object(), std::nullopt);
    ASSERT_TRUE(session.handle().place_order(test::ticket("MSFT", "BUY", 1, "MARKET")));
    std::string id;
    // The order keeps the accountId member with empty text, and a ticket built without a time in
    // force is sent as DAY.
    EXPECT_EQ(replace_request_id(session.last_request()["body"], id),
              R"({"accountId":"","directExchange":false,"legs":[{"positionEffect":"OPENING",)"
              R"("ratioQuantity":1,"symbol":"MSFT"}],"orderSide":"BUY","orderType":"MARKET",)"
              R"("quantity":1,"requestId":"<ID>","timeInForce":"DAY"})");
    // Here an empty account removes the member altogether: positionKey holds the position code and
    // the symbol and no accountId.
    ASSERT_TRUE(session.handle().close_position("", "P-MSFT-1", "MSFT"));
    EXPECT_EQ(replace_request_id(session.last_request()["body"], id),
              R"({"positionKey":{"positionCode":"P-MSFT-1","symbol":"MSFT"},"requestId":"<ID>"})");
}

// Altered text must never reach the platform: nothing is sent.
TEST(DxTradeRequests, TextsThatAreNotUtf8AreRefusedBeforeSending) {
    Session session;
    // The byte 0xff cannot occur in UTF-8, so a JSON writer could only replace it, which would
    // send a different symbol.
    const std::string bad = "AAPL\xff";
    EXPECT_THAT(session.handle().place_order(test::ticket(bad, "BUY", 1, "MARKET")),
                HasErrorKind(ErrorKind::JsonError));
    EXPECT_THAT(session.handle().close_position("default:1102453", "P-1", bad),
                HasErrorKind(ErrorKind::JsonError));
    // A platform refusal does not make subscribe_quotes fail, but a symbol that cannot be written
    // as JSON does.
    EXPECT_THAT(session.handle().subscribe_quotes({bad}), HasErrorKind(ErrorKind::JsonError));
    // Not even the pre-check went out, so the text is judged before the first request of an order.
    EXPECT_TRUE(session.requests().empty());
}

// Headers as they came on the wire, without what the HTTP client adds on its own: Host,
// User-Agent and the Cookie line of its own cookie store before ours, Content-Length after.
HeaderList our_headers(const json& request) {
    // Copies the headers from Content-Type on, and leaves out Content-Length wherever it stands.
    HeaderList out;
    bool ours_started = false;
    for (const auto& header : request["headers"]) {
        const std::string name = header[0];
        if (name == "Content-Length") continue;
        // Marks where our own set begins, so Content-Type has to stay its first header. A Cookie
        // line after this point is ours and is kept, while one before it belongs to the client.
        if (name == "Content-Type") ours_started = true;
        if (ours_started) {
            out.emplace_back(name, header[1]);
        } else if (name != "Host" && name != "User-Agent" && name != "Cookie") {
            // A header that should not be there is reported under a label that no expected list
            // contains, so the comparison fails and shows its name.
            out.emplace_back("unexpected before our headers", name);
        }
    }
    return out;
}

TEST(DxTradeRequests, EveryRequestCarriesTheAuthenticatedHeaderSetInOrder) {
    Session session;
    auto& handle = session.handle();
    // Each call has to succeed, because one that stopped early would send fewer requests and shift
    // the list of methods below.
    ASSERT_TRUE(handle.place_order(test::ticket("AAPL", "BUY", 1, "MARKET")));
    ASSERT_TRUE(handle.cancel_order("default:1102453", "9001"));
    ASSERT_TRUE(handle.close_position("default:1102453", "P-AAPL-1", "AAPL"));
    ASSERT_TRUE(handle.search_symbol("AA"));
    ASSERT_TRUE(handle.get_instrument_info("AAPL"));
    ASSERT_TRUE(handle.subscribe_quotes({"AAPL"}));
    ASSERT_TRUE(handle.request_order_history(1, 2));

    const std::string base = session.base();
    // One expected list serves all the requests, whatever their method and whether or not they
    // have a body.
    const HeaderList expected = test::expected_xhr_headers(
        base, {.csrf = session.csrf(), .tracking = k_tracking, .cookie = session.cookie()});
    // An empty token or cookie on both sides would still compare equal and prove nothing about
    // authentication.
    ASSERT_FALSE(session.csrf().empty());
    ASSERT_THAT(session.cookie(), HasSubstr("JSESSIONID="));
    // Seven calls make nine requests: an order brings its pre-check along, and a quote
    // subscription is two PUTs.
    const std::vector<std::string> methods = {"POST", "POST",   "DELETE", "POST", "GET",
                                              "GET",  "PUT",    "PUT",    "POST"};
    const json requests = session.requests();
    ASSERT_EQ(requests.size(), methods.size());
    for (std::size_t i = 0; i < methods.size(); ++i) {
        SCOPED_TRACE(requests[i]["target"].get<std::string>());
        EXPECT_EQ(requests[i]["method"], methods[i]);
        // The lists are compared in order, so the right headers in another sequence fail as well.
        EXPECT_EQ(our_headers(requests[i]), expected);
    }
}

TEST(DxTradeRequests, OrderLinesAndAFailedPreCheckThatDoesNotStopTheOrder) {
    const struct {
        const char* name;
        json dxtrade;
        // Read as a format string at run time, so braces that belong to the answer are doubled
        // here and single in the output.
        const char* precheck_line;  // {url} and {body} filled in
    } cases[] = {
        {"pre-check answered", json{{"answers", {{"precheck", {{"body", "{\"margin\":1.5}"}}}}}},
         "[order] pre-check response: {{\"margin\":1.5}}\n"},
        {"long answer cut to 500 characters",
         json{{"answers", {{"precheck", {{"body", std::string(499, 'x') + "\xC3\xA9" + "yz"}}}}}},
         "[order] pre-check response: {x499}\xC3\xA9\n"},
        {"pre-check refused with 500",
         json{{"answers", {{"precheck", {{"status", 500}, {"body", "{\"error\":\"down\"}"}}}}}},
         "[order] pre-check failed (continuing): HTTP error: HTTP 500 from "
         "{url}: {{\"error\":\"down\"}}\n"},
    };
    // The long answer is 499 x, a two-byte é and "yz", 502 characters in all. Cutting to 500 keeps
    // the é whole and drops "yz"; counting bytes would have split it.
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // The scripted answer is part of the scenario a simulator starts with, so each row needs
        // its own.
        Session session(row.dxtrade);
        const std::string precheck_url = session.base() + "/api/prospectiveMetrics/orders/single";
        // Starts after the login, so that the text holds the order's lines and nothing else.
        testing::internal::CaptureStderr();
        const auto placed =
            session.handle().place_order(test::ticket("TSLA", "BUY", 5, "LIMIT", 240.5));
        // Ends the capture before an ASSERT can leave the test, because a capture left open would
        // break the next one.
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(placed.has_value()) << placed.error().to_string();
        const json requests = session.requests();
        // Two requests even in the row where the pre-check is refused with 500: the order goes out
        // all the same.
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1]["target"], "/api/orders/single");
        const std::string body = requests[1]["body"];
        // The complete output is compared, so an extra or missing line fails as well. The payload
        // line has to show the very body that the platform received.
        EXPECT_EQ(err, fmt::format("[order] payload: {}\n"
                                   "[order] POST {} (pre-check)\n"
                                   "{}"
                                   "[order] POST {}/api/orders/single (order)\n",
                                   body, precheck_url,
                                   fmt::format(fmt::runtime(row.precheck_line),
                                               fmt::arg("url", precheck_url),
                                               fmt::arg("x499", std::string(499, 'x'))),
                                   session.base()));
    }
}

// A pre-check answer cut short counts as empty and a hostile one reaches the terminal escaped;
// either way the order goes out.
TEST(DxTradeRequests, PreCheckAnswersThatAreCutOrHostile) {
    // The first answer promises 100 bytes and delivers ten. The second carries an escape and a
    // bell character, which have to appear as the visible texts \x1b and \x07.
    const struct {
        const char* name;
        std::string precheck;
        const char* line;
    } cases[] = {
        {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"margin\":",
         "[order] pre-check response: \n"},
        {"escape sequences", test::http_response(200, "OK", "{\"m\":\"\x1b]0;x\x07\"}"),
         "[order] pre-check response: {\"m\":\"\\x1b]0;x\\x07\"}\n"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Atomic because the server's handler counts while the test body reads.
        std::atomic<int> orders{0};
        // Stands in for the simulator because the rows need raw bytes on the wire, including an
        // answer that breaks off.
        test::LoopbackServer server([&](test::Conn& conn) {
            while (auto request = test::read_http_request(conn)) {
                if (request->target == "/api/prospectiveMetrics/orders/single") {
                    conn.write(row.precheck);
                    // Leaving the handler ends the connection in both rows, so the order that
                    // follows has to arrive on a new one.
                    return;  // a cut answer ends with the connection
                }
                // Any request other than the pre-check counts as an order.
                ++orders;
                if (!conn.write(test::http_response(200, "OK", "{\"orderId\":1}"))) return;
            }
        });
        // Built without a login, so the token, the tracking value and the cookie jar are empty;
        // this server does not check them.
        DxTradeHandle handle(server.url("http"), "", "", std::make_unique<HttpClient>(),
                             CookieJar{}, std::string("A"));
        testing::internal::CaptureStderr();
        const auto placed = handle.place_order(test::ticket("AAPL", "BUY", 1, "MARKET", {}, "DAY", "A"));
        const std::string err = testing::internal::GetCapturedStderr();
        // The order's own answer is what comes back, whatever happened to the pre-check.
        EXPECT_EQ(test::outcome_text(placed), "{\"orderId\":1}");
        EXPECT_EQ(orders.load(), 1);
        EXPECT_THAT(err, HasSubstr(row.line));
    }
}

TEST(DxTradeRequests, RefusedOrderCancelAndCloseGiveTheHttpError) {
    // Scripts one refusal per operation, so a single session serves all three.
    Session session(json{{"answers",
                          {{"order", {{"status", 422}, {"body", "{\"errorCode\":\"REJECTED\"}"}}},
                           {"cancel", {{"status", 404}, {"body", "no such order"}}},
                           {"close", {{"status", 400}, {"body", ""}}}}}});
    const std::string base = session.base();
    // An order writes its [order] lines in any case. They are captured and thrown away to keep
    // them out of the test output.
    testing::internal::CaptureStderr();
    EXPECT_THAT(session.handle().place_order(
                    test::ticket("AAPL", "BUY", 1, "MARKET", {}, "DAY", "default:1102453")),
                HasErrorText(fmt::format("HTTP error: HTTP 422 from {}/api/orders/single: "
                                         "{{\"errorCode\":\"REJECTED\"}}",
                                         base)));
    testing::internal::GetCapturedStderr();
    // The error names the full address with the query as sent, so the colon of the account appears
    // as %3A.
    EXPECT_THAT(session.handle().cancel_order("default:1102453", "9001"),
                HasErrorText(fmt::format("HTTP error: HTTP 404 from {}/api/orders/cancel?"
                                         "accountId=default%3A1102453&orderChainId=9001: "
                                         "no such order",
                                         base)));
    // The refusal has an empty body, and the text still ends with the colon and space that would
    // introduce one.
    EXPECT_THAT(session.handle().close_position("default:1102453", "P-AAPL-1", "AAPL"),
                HasErrorText(fmt::format("HTTP error: HTTP 400 from {}/api/positions/close: ",
                                         base)));

    // Nothing listens: a transport failure, with the client's own text.
    HttpClient client;
    // Uses a port that refuses connections, so no request can have reached a platform.
    DxTradeHandle gone(fmt::format("http://127.0.0.1:{}", test::refused_loopback_port()), "", "",
                       std::make_unique<HttpClient>(), CookieJar{}, std::nullopt);
    // A cancel that never got through is a plain HTTP error. The unknown outcome is kept for
    // requests that may have been carried out.
    EXPECT_THAT(gone.cancel_order("a", "b"), HasErrorKind(ErrorKind::HttpError));
    EXPECT_THAT(gone.search_symbol("a"), HasErrorKind(ErrorKind::HttpError));
}

// How the scripted platform meets an order, cancel or close request (the pre-check is always
// answered, on a connection kept open).
enum class Meets {
    // drop_first closes the connection on the first acting request and would answer a second one,
    // so a silent repeat would look like a success and show up only in the count.
    json_answer, drop_first, redirect_to_login, redirect_to_itself, stall, cut, not_json,
};

// Each of order, cancel and close reaches the platform once whatever the platform does, and a
// failure after it went out is an unknown outcome: the request may have been carried out.
TEST(DxTradeRequests, OrderCancelAndCloseReachThePlatformOnceWhateverItDoes) {
    // Combines each kind of platform behaviour with each operation and counts arrivals. Sending
    // such a request twice could place a second order, so a repeat has to be noticed even when the
    // outcome looks right.
    const struct {
        const char* name;
        Meets meets;
        const char* outcome;  // test::outcome_text, {url} and {target} filled in
    } cases[] = {
        {"a JSON answer", Meets::json_answer, "{\"orderId\":\"7\"}"},
        // On a connection reused from the pre-check, libcurl would send it again by itself.
        {"connection closed after the request was read", Meets::drop_first,
         "unknown: no answer from the platform: Empty reply from server"},
        {"302 to the login page", Meets::redirect_to_login,
         "HTTP error: HTTP 302 from {url}: a redirect to /login, not followed"},
        {"307 back to itself", Meets::redirect_to_itself,
         "HTTP error: HTTP 307 from {url}: a redirect to {target}, not followed"},
        {"no answer past the no-progress limit", Meets::stall,
         "unknown: no answer from the platform: Operation timed out: nothing sent or received "
         "for 300 milliseconds"},
        {"an answer cut short", Meets::cut,
         "unknown: the platform's answer (HTTP 200) was cut short: "},
        {"a success that is no JSON answer", Meets::not_json,
         "unknown: the platform answered HTTP 200 with no JSON answer: <html>Sign in</html>"},
    };
    const struct {
        const char* name;
        // Also fills the {url} and {target} places of the expected outcome.
        const char* target;  // of the request that acts
        std::function<Result<SendOutcome>(DxTradeHandle&)> send;
    } operations[] = {
        {"order", "/api/orders/single",
         [](DxTradeHandle& h) {
             return h.place_order(test::ticket("AAPL", "BUY", 1, "MARKET", {}, "DAY", "A"));
         }},
        {"cancel", "/api/orders/cancel?accountId=A&orderChainId=9001",
         [](DxTradeHandle& h) { return h.cancel_order("A", "9001"); }},
        {"close", "/api/positions/close",
         [](DxTradeHandle& h) { return h.close_position("A", "P-1", "AAPL"); }},
    };
    // Three operations with seven behaviours each give 21 runs. Each run has its own server,
    // handle and counters, so nothing carries over.
    for (const auto& operation : operations) {
        for (const auto& row : cases) {
            SCOPED_TRACE(fmt::format("{}: {}", operation.name, row.name));
            // Counts the requests that act; the pre-check and the login page stay out of it.
            std::atomic<int> reached{0};
            std::atomic<int> pages{0};
            test::LoopbackServer server([&](test::Conn& conn) {
                // Serves several requests on one connection, so that the order can follow its
                // pre-check on a reused one.
                while (auto request = test::read_http_request(conn)) {
                    std::string answer;
                    if (request->target.starts_with("/api/prospectiveMetrics")) {
                        answer = test::http_response(200, "OK", "{}");
                    } else if (request->target == "/login") {
                        // A client that followed the 302 would arrive here, which the page count
                        // reveals.
                        ++pages;
                        answer = test::http_response(200, "OK", "<html>Sign in</html>");
                    } else {
                        // Counts and tests in one step, so just the first acting request counts as
                        // first.
                        const bool first = ++reached == 1;
                        switch (row.meets) {
                        case Meets::json_answer:
                            answer = test::http_response(200, "OK", "{\"orderId\":\"7\"}");
                            break;
                        case Meets::drop_first:
                            // Leaves without an answer, which closes the connection after the
                            // request was read in full.
                            if (first) return;
                            answer = test::http_response(200, "OK", "{\"orderId\":\"7\"}");
                            break;
                        case Meets::redirect_to_login:
                            answer = test::http_response(302, "Found", "<html>moved</html>",
                                                         {"Location: /login"});
                            break;
                        case Meets::redirect_to_itself:
                            // A client that followed a 307 would repeat the same method and body
                            // at the same target, and reached would exceed one.
                            answer = test::http_response(307, "Temporary Redirect", "",
                                                         {"Location: " + request->target});
                            break;
                        case Meets::stall:
                            // Sends nothing and holds the connection open until reading fails, so
                            // it is the client's own time limit that ends the wait.
                            while (conn.read_more()) {
                            }
                            return;
                        case Meets::cut:
                            // Promises 100 bytes and sends eleven before closing. The status is
                            // known but the answer is not, hence an unknown outcome although the
                            // platform said 200.
                            conn.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"orderId\":");
                            return;
                        case Meets::not_json:
                            answer = test::http_response(200, "OK", "<html>Sign in</html>");
                            break;
                        }
                    }
                    if (!conn.write(answer)) return;
                }
            });
            HttpClientOptions options;
            // Short, so that the stalled rows finish quickly. The expected text of that row names
            // the same 300 milliseconds and has to change with it.
            options.stall_timeout = std::chrono::milliseconds(300);
            DxTradeHandle handle(server.url("http"), "", "", std::make_unique<HttpClient>(options),
                                 CookieJar{}, std::string("A"));
            // Silences the lines an order writes; this test does not check them.
            testing::internal::CaptureStderr();
            const auto sent = operation.send(handle);
            testing::internal::GetCapturedStderr();
            // The heart of the test: one arrival, with no repeat after a dropped connection, a
            // redirect or a timeout.
            EXPECT_EQ(reached.load(), 1);
            EXPECT_EQ(pages.load(), 0);
            std::string expected = row.outcome;
            const std::string url = server.url("http") + operation.target;
            // Fills in the first occurrence of each name, which is enough because no row uses one
            // twice. For the 307 row of a close, {target} becomes /api/positions/close.
            for (const auto& [name, value] : {std::pair<std::string, std::string>{"{url}", url},
                                              {"{target}", operation.target}})
                if (const auto at = expected.find(name); at != std::string::npos)
                    expected.replace(at, name.size(), value);
            // Compared as a prefix, because the row with the cut answer leaves open what follows
            // its last colon.
            EXPECT_THAT(test::outcome_text(sent), StartsWith(expected));
            // The order's id comes from its answer; a cancel names the chain it was sent for.
            const std::string_view name = operation.name;
            // Applies to a success alone, since an error has no order id. The cancel's answer says
            // "7", yet the id has to be the 9001 it was sent for.
            if (sent && name == "cancel") {
                EXPECT_EQ(sent->order_id, "9001");
            } else if (sent && row.meets == Meets::json_answer && name == "order") {
                // For an order the id is read from the answer, where it stands as "7".
                EXPECT_EQ(sent->order_id, "7");
            }
        }
    }
}

TEST(DxTradeRequests, CancelCloseAndInstrumentReachTheirEndpoints) {
    Session session;
    auto& handle = session.handle();

    // The space and the ampersand test the escaping. The answer echoes the id as the simulator
    // decoded it, so getting the same text back shows that the round trip lost nothing.
    EXPECT_EQ(test::outcome_text(handle.cancel_order("default:1102453", "chain 7&x")),
              R"({"orderChainId":"chain 7&x","status":"OK"})");
    // A copy of the latest request, so it has to be fetched again after each call.
    json request = session.last_request();
    EXPECT_EQ(request["method"], "DELETE");
    // Unescaped, the ampersand would end the id and start another parameter; it has to arrive as
    // %26 and the space as %20.
    EXPECT_EQ(request["target"],
              "/api/orders/cancel?accountId=default%3A1102453&orderChainId=chain%207%26x");
    EXPECT_EQ(request["body"], "");

    const auto closed = handle.close_position("default:1102453", "P-AAPL-1", "AAPL");
    ASSERT_TRUE(closed.has_value());
    request = session.last_request();
    EXPECT_EQ(request["method"], "POST");
    EXPECT_EQ(request["target"], "/api/positions/close");
    const std::string body = request["body"];
    // Checks the whole body including the order of its members. With an account given, accountId
    // comes first in positionKey, unlike in the test without one.
    EXPECT_TRUE(std::regex_match(
        body, std::regex(R"re(\{"positionKey":\{"accountId":"default:1102453","positionCode":)re"
                         R"re("P-AAPL-1","symbol":"AAPL"\},"requestId":"gwt-uid-[1-9][0-9]{3}-)re"
                         R"re([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"\})re")))
        << body;
    EXPECT_THAT(closed->text, HasSubstr(body.substr(body.find("gwt-uid-"), 45)));

    const auto instrument = handle.get_instrument_info("AAPL");
    ASSERT_TRUE(instrument.has_value()) << instrument.error().to_string();
    // The offset and the dividend flag go along with each lookup, though the caller passes just
    // the symbol.
    EXPECT_EQ(session.last_request()["target"],
              "/api/instruments/info?symbol=AAPL&timezoneOffset=-300&withExDividends=true");
    // Members not set here keep their defaults, and the comparison covers the complete value, so
    // an extra member in the answer would fail the test too.
    Instrument expected;
    expected.id = "3491";
    expected.symbol = "AAPL";
    expected.description = "Apple Inc.";
    expected.type = "STOCK";
    expected.currency = "USD";
    expected.precision = 2;
    expected.priceIncrement = 0.01;
    expected.lotSize = 1.0;
    expected.open = true;
    EXPECT_EQ(*instrument, expected);

    // An unknown symbol is an HTTP error that carries the platform's own text, not an empty
    // instrument.
    EXPECT_THAT(handle.get_instrument_info("NOPE"),
                HasErrorText(fmt::format("HTTP error: HTTP 404 from {}/api/instruments/info?"
                                         "symbol=NOPE&timezoneOffset=-300&withExDividends=true: "
                                         "{{\"errorCode\":\"NOT_FOUND\",\"description\":"
                                         "\"Unknown instrument\"}}",
                                         session.base())));
}

// Each answer arrives with success at the HTTP level, and its content alone makes the lookup fail.
TEST(DxTradeRequests, InstrumentAnswersThatAreNoInstrument) {
    const struct {
        const char* name;
        const char* body;
        const char* error;
    } cases[] = {
        {"repeated key", R"({"symbol":"AAPL","symbol":"MSFT"})",
         "IO error: Failed to read JSON: duplicate key \"symbol\""},
        {"wrong type", R"({"symbol":"AAPL","precision":2.5})",
         "IO error: Failed to read JSON: precision: expected a 32-bit integer, got 2.5"},
        {"not JSON", "<html>", "IO error: Failed to read JSON: "},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Replaces the body of the instrument answer alone, so the login still works.
        Session session(json{{"answers", {{"instrument", {{"body", row.body}}}}}});
        const auto instrument = session.handle().get_instrument_info("AAPL");
        // An answer that cannot be read is an IoError, which sets it apart from a refused request,
        // an HttpError, and from unsendable text, a JsonError. A repeated key is refused here,
        // while push bodies take its last value.
        EXPECT_THAT(instrument, HasErrorKind(ErrorKind::IoError));
        // The check above does not stop the test, and a result that holds a value has no error to
        // read.
        if (!instrument) {
            EXPECT_THAT(instrument.error().to_string(), StartsWith(row.error));
        }
    }
}

TEST(DxTradeRequests, SearchTextArrivesAsOneValue) {
    Session session;
    // The ampersand has to be escaped, or the platform would see "Apple Inc" and a second
    // parameter.
    const auto found = session.handle().search_symbol("Apple Inc& co");
    ASSERT_TRUE(found.has_value()) << found.error().to_string();
    EXPECT_EQ(session.last_request()["target"], "/api/suggest?text=Apple%20Inc%26%20co");
    // Finding nothing is a success with an empty list, not an error.
    EXPECT_TRUE(found->empty());

    // In lower case on purpose: the simulator still finds "Apple Inc.", so the text is sent as
    // typed and a match may differ in case.
    const auto apple = session.handle().search_symbol("apple inc.");
    ASSERT_TRUE(apple.has_value());
    ASSERT_EQ(apple->size(), 1u);
    EXPECT_EQ((*apple)[0], (SymbolSuggest{"3491", "AAPL", "Apple Inc.", "STOCK"}));
}

TEST(DxTradeRequests, SuggestAnswers) {
    const struct {
        const char* name;
        const char* body;
        std::vector<SymbolSuggest> hits;
        // Decides which branch a row takes; the hits of a failing row are not looked at.
        const char* error;  // a prefix; nullptr when it succeeds
    } cases[] = {
        {"no suggests member", R"({"total":0})", {}, nullptr},
        {"ids of every kind",
         R"({"suggests":[{"id":42,"name":"X","description":null,"type":"STOCK"},)"
         R"({"id":null,"name":"Y"},{"name":"Z"},{"id":"A-1"},{"id":1.5},{"id":[1,2]}]})",
         {{"42", "X", {}, "STOCK"},
          {{}, "Y", {}, {}},
          {{}, "Z", {}, {}},
          {"A-1", {}, {}, {}},
          {"1.5", {}, {}, {}},
          {"[1,2]", {}, {}, {}}},
         nullptr},
        {"suggests null", R"({"suggests":null})", {},
         "IO error: Failed to read JSON: suggests: expected an array, got null"},
        {"suggests twice", R"({"suggests":[],"suggests":[]})", {},
         "IO error: Failed to read JSON: duplicate key \"suggests\""},
        {"a name that is no string", R"({"suggests":[{"name":5}]})", {},
         "IO error: Failed to read JSON: suggests[0].name: expected a string, got 5"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // A fresh session per row, since the scripted answer is fixed when the simulator starts.
        Session session(json{{"answers", {{"suggest", {{"body", row.body}}}}}});
        const auto found = session.handle().search_symbol("x");
        if (row.error == nullptr) {
            ASSERT_TRUE(found.has_value()) << found.error().to_string();
            // Ids come as text whatever their kind: 42 gives "42", 1.5 gives "1.5" and [1,2] gives
            // "[1,2]". A null id and a missing one give the same empty result, and so does a null
            // description.
            EXPECT_EQ(*found, row.hits);
        } else {
            ASSERT_THAT(found, HasErrorKind(ErrorKind::IoError));
            // Errors name the place inside the answer, such as suggests[0].name, and the value
            // found there. A missing suggests is fine, but a null one is refused.
            EXPECT_THAT(found.error().to_string(), StartsWith(row.error));
        }
    }
}

std::string with_base(std::string text, const std::string& base) {
    // Searches from the start after each replacement, so it ends only if base does not itself
    // contain "{base}". The 6 below is the length of that placeholder.
    for (auto at = text.find("{base}"); at != std::string::npos; at = text.find("{base}"))
        text.replace(at, 6, base);
    return text;
}

// A refused subscription is reported in the debug lines alone, so those lines are the one place
// where a caller's success and the platform's refusal can be told apart.
TEST(DxTradeRequests, SubscribeQuotesSendsTwoPutsAndAlwaysSucceeds) {
    const struct {
        const char* name;
        json dxtrade;
        std::vector<std::string> symbols;
        const char* instruments_body;
        const char* marketdata_body;
        // Holds {base} because the server's address is not known until the row's session has
        // started.
        const char* instruments_result;  // the second debug line of each PUT
        const char* marketdata_result;
    } cases[] = {
        {"two symbols", json::object(), {"AAPL", "MSFT"}, R"({"instruments":["AAPL","MSFT"]})",
         R"({"symbolsToAdd":["AAPL","MSFT"],"symbolsToRemove":[]})",
         "[instruments] subscribe response: {\"status\":\"OK\"}\n",
         "[quotes] marketdata subscribe response: {\"status\":\"OK\"}\n"},
        {"none", json::object(), {}, R"({"instruments":[]})",
         R"({"symbolsToAdd":[],"symbolsToRemove":[]})",
         "[instruments] subscribe response: {\"status\":\"OK\"}\n",
         "[quotes] marketdata subscribe response: {\"status\":\"OK\"}\n"},
        {"both refused",
         json{{"answers",
               {{"subscribe_instruments", {{"status", 500}, {"body", "a"}}},
                {"marketdata", {{"status", 403}, {"body", "b"}}}}}},
         {"AAPL"}, R"({"instruments":["AAPL"]})",
         R"({"symbolsToAdd":["AAPL"],"symbolsToRemove":[]})",
         "[instruments] subscribe failed: HTTP error: HTTP 500 from "
         "{base}/api/instruments/subscribeInstrumentSymbols: a\n",
         "[quotes] marketdata subscribe failed: HTTP error: HTTP 403 from {base}/api/marketdata: "
         "b\n"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        Session session(row.dxtrade);
        const std::string base = session.base();
        testing::internal::CaptureStderr();
        const auto subscribed = session.handle().subscribe_quotes(row.symbols);
        const std::string err = testing::internal::GetCapturedStderr();
        // Also true for the row where both PUTs are refused, with 500 and 403.
        EXPECT_TRUE(subscribed.has_value());
        const json requests = session.requests();
        // The second PUT goes out even if the first was refused, and an empty list of symbols
        // still sends both, with empty arrays.
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0]["method"], "PUT");
        EXPECT_EQ(requests[0]["target"], "/api/instruments/subscribeInstrumentSymbols");
        EXPECT_EQ(requests[0]["body"], row.instruments_body);
        EXPECT_EQ(requests[1]["method"], "PUT");
        EXPECT_EQ(requests[1]["target"], "/api/marketdata");
        EXPECT_EQ(requests[1]["body"], row.marketdata_body);
        // The result lines are passed as arguments, so the braces of their JSON are not read as
        // placeholders. The order of the text shows that the first PUT is finished, result
        // included, before the second begins.
        EXPECT_EQ(err,
                  fmt::format("[instruments] PUT {0}/api/instruments/subscribeInstrumentSymbols "
                              "body={1}\n{2}[quotes] PUT {0}/api/marketdata body={3}\n{4}",
                              base, row.instruments_body, with_base(row.instruments_result, base),
                              row.marketdata_body, with_base(row.marketdata_result, base)));
    }
}

TEST(DxTradeRequests, OrderHistoryFailsWhenThePlatformRefusesIt) {
    Session accepted;
    testing::internal::CaptureStderr();
    // The end lies before the start and is negative, and both numbers still reach the platform
    // unchanged: the range is not checked here.
    EXPECT_TRUE(accepted.handle().request_order_history(1765774800000, -5).has_value());
    std::string err = testing::internal::GetCapturedStderr();
    const std::string url =
        accepted.base() + "/api/orders/historyToOrders?from=1765774800000&to=-5";
    EXPECT_EQ(err, fmt::format("[orders] POST {}\n[orders] historyToOrders request accepted\n", url));
    EXPECT_EQ(accepted.last_request()["method"], "POST");
    EXPECT_EQ(accepted.last_request()["target"], "/api/orders/historyToOrders?from=1765774800000&to=-5");
    // The range travels in the query alone, so this POST has an empty body.
    EXPECT_EQ(accepted.last_request()["body"], "");

    // Unlike a quote subscription, a refused history request is returned to the caller as an
    // error, besides being logged.
    Session refused(json{{"answers", {{"history", {{"status", 500}, {"body", "busy"}}}}}});
    testing::internal::CaptureStderr();
    const auto result = refused.handle().request_order_history(1, 2);
    err = testing::internal::GetCapturedStderr();
    const std::string refused_url = refused.base() + "/api/orders/historyToOrders?from=1&to=2";
    EXPECT_THAT(result, HasErrorText(fmt::format("HTTP error: HTTP 500 from {}: busy", refused_url)));
    EXPECT_EQ(err, fmt::format("[orders] POST {0}\n[orders] historyToOrders failed: HTTP error: "
                               "HTTP 500 from {0}: busy\n",
                               refused_url));

    // With no server behind the port the failure comes from the transport, and it has to reach the
    // caller as well.
    DxTradeHandle gone(fmt::format("http://127.0.0.1:{}", test::refused_loopback_port()), "", "",
                       std::make_unique<HttpClient>(), CookieJar{}, std::nullopt);
    testing::internal::CaptureStderr();
    EXPECT_THAT(gone.request_order_history(1, 2), HasErrorKind(ErrorKind::HttpError));
    testing::internal::GetCapturedStderr();
}

// Pins the arithmetic with values worked out by hand, so that a mistake in byte order or an
// overflow past 64 bits shows up.
TEST(RequestIds, NumberIsTheUuidAsABigEndianIntegerModulo9000Plus1000) {
    const struct {
        Uuid uuid;
        int number;
    } cases[] = {
        {{}, 1000},
        // 2^128 - 1 = 340282366920938463463374607431768211455, which is 7455 modulo 9000.
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
          0xff, 0xff},
         8455},
        // The last byte is the least significant: 0x2327 = 8999.
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x23, 0x27}, 9999},
        // 2^120 is 1576 modulo 9000 (the first byte is the most significant).
        {{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 2576},
    };
    // The result lies between 1000, for the all-zero id, and 9999, for a remainder of 8999, so it
    // has four digits throughout. The last row gives 1576 + 1000 = 2576 and would differ if the
    // first byte were taken as the least significant.
    for (const auto& row : cases) EXPECT_EQ(request_number(row.uuid), row.number);
}

TEST(RequestIds, UuidsAreVersion4AndDiffer) {
    const auto a = random_uuid();
    const auto b = random_uuid();
    // Each result may be missing, so both are checked before they are dereferenced below.
    ASSERT_TRUE(a && b);
    // Two random UUIDs could be equal in theory, but with 122 random bits that chance can be
    // ignored.
    EXPECT_NE(*a, *b);
    // Version 4 fixes two places: the third group starts with 4, and the fourth with 8, 9, a or b,
    // which is how its two variant bits look in hexadecimal.
    EXPECT_TRUE(std::regex_match(
        uuid_text(*a),
        std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << uuid_text(*a);
}

}  // namespace
}  // namespace qvdesk::dxtrade
