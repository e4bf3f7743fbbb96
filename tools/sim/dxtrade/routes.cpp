// The HTTP endpoints of the simulated platform.
#include "sim/dxtrade/routes.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace qvdesk::sim::dxtrade {

namespace {

namespace http = boost::beast::http;

// Answers the simulated platform's plain HTTP requests from a PlatformState and its scenario JSON.
// answer() tries the fixed paths first, then passes the rest to trading_endpoint(), which finds
// the table row, requires a session, computes a default answer and lays the scenario's settings
// over it. The session cookie issued by login() ties the calls together: switching accounts and
// asking for history look it up, and both can queue pushes on that session's open channels.
std::string query_value(std::string_view target, std::string_view name) {
    const auto q = target.find('?');
    if (q == std::string_view::npos) return {};
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
        const auto end = rest.find('&');
        const std::string_view pair = rest.substr(0, end);
        const auto eq = pair.find('=');
        // The name is compared undecoded and the first match wins; a pair without '=' is passed
        // over.
        if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
            std::string out;
            const std::string_view raw = pair.substr(eq + 1);
            for (std::size_t i = 0; i < raw.size(); ++i) {
                // An escape needs two characters after the '%': "default%3A1102453" becomes
                // "default:1102453", while the '%' ending "50%" is kept as it is. The loop's own
                // step adds the third position to the two skipped here.
                if (raw[i] == '%' && i + 2 < raw.size()) {
                    out += static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16));
                    i += 2;
                } else {
                    out += raw[i] == '+' ? ' ' : raw[i];
                }
            }
            return out;
        }
        // The last pair has no '&' after it, and adding 1 to npos would wrap to 0 and remove
        // nothing, so the loop has to stop here.
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return {};
}

// The single place where responses are created, so each one carries the request's HTTP version and
// the same Server header.
Response reply(const Request& request, http::status status, std::string content_type,
               std::string body) {
    Response response{status, request.version()};
    response.set(http::field::server, "qvdesk-sim");
    response.set(http::field::content_type, content_type);
    response.body() = std::move(body);
    return response;
}

Response login_page(PlatformState& state, const Request& request) {
    const std::string csrf = state.random_hex(32);
    // The string holds its own indentation and newline, so with `no_csrf` the whole line
    // disappears from the page and leaves no blank one.
    const std::string meta =
        state.fault("no_csrf") ? "" : fmt::format("  <meta name=\"csrf\" content=\"{}\">\n", csrf);
    auto response = reply(request, http::status::ok, "text/html; charset=UTF-8",
                          fmt::format("<!DOCTYPE html>\n<html>\n<head>\n"
                                      "  <meta charset=\"utf-8\">\n{}"
                                      "  <title>DXtrade | Sign in</title>\n</head>\n"
                                      "<body><div id=\"app\"></div></body>\n</html>\n",
                                      meta));
    response.insert(http::field::set_cookie,
                    fmt::format("DXVISITOR={}; Path=/; Max-Age=31536000; SameSite=Lax",
                                state.random_hex(16)));
    return response;
}

Response login(PlatformState& state, const Request& request) {
    const json& config = state.config();
    // With exceptions off, a malformed body gives a discarded value, which is not an object and so
    // ends as an ordinary refusal.
    json credentials = json::parse(request.body(), nullptr, false);
    // is_object() must come first, since value() throws on anything else. The fields are compared
    // as JSON values, so the number 123 does not match the string "123", and a missing username is
    // null and does not match "demo".
    const bool match = credentials.is_object() && !state.fault("login_refused") &&
                       credentials.value("username", json()) == config.value("username", json("demo")) &&
                       credentials.value("password", json()) == config.value("password", json("demo-pass"));
    if (!match) {
        const json refused = {{"loginInfoTO",
                               {{"successful", false},
                                {"errorCode", "INVALID_CREDENTIALS"},
                                {"errorMessage", "Invalid username or password"}}}};
        // A refusal is also sent with status 200; the client can tell it from a success only by
        // the body.
        return reply(request, http::status::ok, "application/json;charset=UTF-8", refused.dump());
    }
    const std::string session = state.open_session();
    const json accepted = {{"loginInfoTO",
                            {{"successful", true},
                             {"username", credentials["username"]},
                             {"sessionTimeout", 1800}}}};
    auto response = reply(request, http::status::ok, "application/json;charset=UTF-8", accepted.dump());
    // insert() adds a second Set-Cookie field below, where set() would replace this one.
    response.insert(http::field::set_cookie,
                    fmt::format("{}={}; Path=/; Secure; HttpOnly", k_session_cookie, session));
    // The remainder is 0 to 3, so the node is 1 to 4.
    response.insert(http::field::set_cookie, fmt::format("DXROUTE=node-{}; Path=/", state.rng()() % 4 + 1));
    return response;
}

// Moves a session to another account. The order of the steps is visible from outside: the attempt
// is logged before anything can refuse it, `switch_status` wins even over a missing session, and
// early orders are pushed before the account is checked or changed, so they go out for an unknown
// account too.
Response switch_account(PlatformState& state, const Request& request) {
    const std::string account = query_value(sv(request.target()), "accountId");
    state.record({{"kind", "switch"}, {"account", account}});
    if (const int status = state.fault_status("switch_status")) {
        return reply(request, static_cast<http::status>(status), "application/json",
                     R"({"errorCode":"FORBIDDEN","description":"Account switch not allowed"})");
    }
    const std::string cookie = cookie_value(request, k_session_cookie);
    // Points at the account stored for the session, so the assignment further down is what
    // performs the switch.
    std::string* current = state.session_account(cookie);
    if (current == nullptr)
        return reply(request, http::status::unauthorized, "application/json",
                     R"({"errorCode":"UNAUTHORIZED","description":"No session"})");
    state.push_early_orders(cookie);
    if (!state.has_account(account))
        return reply(request, http::status::not_found, "application/json",
                     R"({"errorCode":"NOT_FOUND","description":"Unknown account"})");
    // `switch_ignored`: the platform says yes and keeps the session where it was.
    if (!state.fault("switch_ignored")) *current = account;
    auto response = reply(request, http::status::ok, "application/json", R"({"status":"OK"})");
    // The cookie names the requested account, also when `switch_ignored` left the session on its
    // old one.
    response.insert(http::field::set_cookie, fmt::format("DXACCOUNT={}; Path=/", account));
    return response;
}

// The sizes are compared first because std::equal reads as many bytes from b as a has. The
// comparison is byte by byte.
bool iequals_text(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               // The parameters are unsigned char because tolower() is undefined for negative
               // values, which plain char can give for non-ASCII bytes.
               return std::tolower(x) == std::tolower(y);
           });
}

// Tries each start position in turn. An empty part is found at once, even in an empty text, so an
// empty search text matches every instrument.
bool icontains(std::string_view text, std::string_view part) {
    if (part.size() > text.size()) return false;
    for (std::size_t i = 0; i + part.size() <= text.size(); ++i)
        if (iequals_text(text.substr(i, part.size()), part)) return true;
    return false;
}

// Instruments whose symbol starts with the text or whose description holds it.
json suggestions(const json& config, const std::string& text) {
    json suggests = json::array();
    for (const auto& instrument : config.value("instruments", json::array())) {
        const std::string symbol = instrument.value("symbol", "");
        // A description that is missing or no string is searched as empty text, but is still
        // copied unchanged into the result below.
        const std::string description =
            instrument.contains("description") && instrument["description"].is_string()
                ? instrument["description"].get<std::string>()
                : std::string();
        // With the text "aap", AAPL matches by its symbol; with "app" the symbol fails, but "Apple
        // Inc." holds the text, so the instrument is listed all the same.
        if (!(symbol.size() >= text.size() && iequals_text(symbol.substr(0, text.size()), text)) &&
            !icontains(description, text))
            continue;
        json suggest = json::object();
        suggest["id"] = instrument.value("id", json());
        suggest["name"] = instrument.value("symbol", json());
        suggest["description"] = instrument.value("description", json());
        suggest["type"] = instrument.value("type", json());
        suggests.push_back(std::move(suggest));
    }
    json out = json::object();
    out["suggests"] = std::move(suggests);
    return out;
}

// The request id of a JSON body, or null.
json request_id_of(const std::string& body) {
    // The id keeps its JSON type: a numeric 7 is echoed as 7, not as "7". A body that does not
    // parse gives null instead of an exception.
    const json parsed = json::parse(body, nullptr, false);
    return parsed.is_object() ? parsed.value("requestId", json()) : json();
}

// What an endpoint computes before the scenario's settings are applied. The status is a plain int
// so that a configured number can replace it directly.
struct Answer {
    int status = 200;
    std::string body;
};

// Returns the metrics of the session's current account; the order in the request is not looked at,
// so the figures do not depend on it.
Answer precheck_answer(PlatformState& state, const Request&, const std::string& account) {
    json body = json::object();
    body["allMetrics"] = state.account_object(account).value("metrics", json::object());
    return {200, body.dump()};
}

// Gives out a fresh order id and echoes the request id. The offset is added to the counter, so a
// counter value of 1 becomes "700001". The order itself is not stored here.
Answer order_answer(PlatformState& state, const Request& request, const std::string&) {
    json body = json::object();
    body["orderId"] = std::to_string(state.next_order_number() + 700000);
    body["requestId"] = request_id_of(request.body());
    return {200, body.dump()};
}

// Echoes the orderChainId from the query without looking for such an order; if the parameter is
// absent, the echo is an empty string.
Answer cancel_answer(PlatformState&, const Request& request, const std::string&) {
    json body = json::object();
    body["orderChainId"] = query_value(sv(request.target()), "orderChainId");
    body["status"] = "OK";
    return {200, body.dump()};
}

Answer close_answer(PlatformState&, const Request& request, const std::string&) {
    json body = json::object();
    body["requestId"] = request_id_of(request.body());
    body["status"] = "OK";
    return {200, body.dump()};
}

Answer suggest_answer(PlatformState& state, const Request& request, const std::string&) {
    return {200, suggestions(state.config(), query_value(sv(request.target()), "text")).dump()};
}

// Takes the first instrument whose whole symbol matches, ignoring case, and returns its
// configuration entry unchanged. The 404 is still only a computed answer, which the scenario can
// replace.
Answer instrument_answer(PlatformState& state, const Request& request, const std::string&) {
    const std::string symbol = query_value(sv(request.target()), "symbol");
    for (const auto& instrument : state.config().value("instruments", json::array()))
        if (iequals_text(instrument.value("symbol", ""), symbol)) return {200, instrument.dump()};
    return {404, R"({"errorCode":"NOT_FOUND","description":"Unknown instrument"})"};
}

// The trading and lookup endpoints, one row each: the name a scenario's `answers` knows it by,
// the request that is it, and its answer before `answers.<name>` ({"status":"OK"} when null).
struct Endpoint {
    std::string_view name;
    http::verb method;
    std::string_view path;
    // May be null. The functions share one signature, which is why some of them ignore parameters.
    Answer (*compute)(PlatformState&, const Request&, const std::string& account);
};

// Adding a row is enough to make an endpoint reachable, configurable under `answers` and listed by
// endpoint_names(). The name "history" is also tested in trading_endpoint(), so renaming that row
// would stop the history pushes.
constexpr Endpoint k_endpoints[] = {
    {"precheck", http::verb::post, "/api/prospectiveMetrics/orders/single", precheck_answer},
    {"order", http::verb::post, "/api/orders/single", order_answer},
    {"cancel", http::verb::delete_, "/api/orders/cancel", cancel_answer},
    {"close", http::verb::post, "/api/positions/close", close_answer},
    {"suggest", http::verb::get, "/api/suggest", suggest_answer},
    {"instrument", http::verb::get, "/api/instruments/info", instrument_answer},
    {"subscribe_instruments", http::verb::put, "/api/instruments/subscribeInstrumentSymbols",
     nullptr},
    {"marketdata", http::verb::put, "/api/marketdata", nullptr},
    {"history", http::verb::post, "/api/orders/historyToOrders", nullptr},
};

// Method and path must both match exactly, with the query cut off first. A known path with another
// method finds nothing and ends in the general 404. The pointer is into the constant table, so it
// stays valid.
const Endpoint* endpoint_of(const Request& request) {
    const std::string_view path = path_of(sv(request.target()));
    for (const auto& endpoint : k_endpoints)
        if (request.method() == endpoint.method && path == endpoint.path) return &endpoint;
    return nullptr;
}

// The trading and lookup endpoints: an answer from the scenario (`answers.<name>` replaces
// the computed status and/or body), 401 without a session; nothing for other paths.
std::optional<Response> trading_endpoint(PlatformState& state, const Request& request,
                                         const Scheduler& after) {
    const Endpoint* endpoint = endpoint_of(request);
    if (endpoint == nullptr) return std::nullopt;

    const std::string cookie = cookie_value(request, k_session_cookie);
    const std::string* account = state.session_account(cookie);
    if (account == nullptr)
        return reply(request, http::status::unauthorized, "application/json",
                     R"({"errorCode":"UNAUTHORIZED","description":"No session"})");
    // The computation runs even when the scenario replaces its result, so an order request uses up
    // an order number either way.
    Answer computed = endpoint->compute ? endpoint->compute(state, request, *account)
                                        : Answer{200, R"({"status":"OK"})"};
    const json& set = answer_settings(state, request);
    if (set.contains("status")) computed.status = set["status"].get<int>();
    // A string is sent as its bare text, without JSON quotes, so a scenario can send a body that
    // is not JSON; other values are serialized.
    if (set.contains("body"))
        computed.body = set["body"].is_string() ? set["body"].get<std::string>() : set["body"].dump();
    // Tested after the overrides: a scenario that sets the history status to 500 also suppresses
    // the pushes.
    if (endpoint->name == "history" && computed.status < 400) state.push_history(cookie, after);
    auto response = reply(request, static_cast<http::status>(computed.status),
                          "application/json;charset=UTF-8", std::move(computed.body));
    if (const auto headers = set.find("headers"); headers != set.end())
        for (const auto& [header, value] : headers->items())
            response.set(header, value.get<std::string>());
    return response;
}

}  // namespace

std::string cookie_value(const Request& request, std::string_view name) {
    for (const auto& field : request) {
        if (field.name() != http::field::cookie) continue;
        std::string_view rest = sv(field.value());
        while (!rest.empty()) {
            const auto end = rest.find(';');
            std::string_view pair = rest.substr(0, end);
            while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
            const auto eq = pair.find('=');
            // Only the first '=' separates name from value, so "a=b=c" yields "b=c" for "a". The
            // name is case-sensitive and the value is not decoded.
            if (eq != std::string_view::npos && pair.substr(0, eq) == name)
                return std::string(pair.substr(eq + 1));
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
    }
    return {};
}

std::string_view endpoint_name(const Request& request) {
    const Endpoint* endpoint = endpoint_of(request);
    return endpoint ? endpoint->name : std::string_view();
}

std::vector<std::string_view> endpoint_names() {
    std::vector<std::string_view> names;
    for (const auto& endpoint : k_endpoints) names.push_back(endpoint.name);
    return names;
}

const json& answer_settings(const PlatformState& state, const Request& request) {
    // Static, so that a reference can be returned when nothing is configured, and callers can
    // query the result without a null check.
    static const json none = json::object();
    const std::string_view name = endpoint_name(request);
    const json& config = state.config();
    const auto answers = config.find("answers");
    if (name.empty() || answers == config.end()) return none;
    const auto set = answers->find(std::string(name));
    return set == answers->end() ? none : *set;
}

// The log, the login page and the login itself need no session; the account switch and the table's
// endpoints check for one themselves. Paths are compared without their query.
Response answer(PlatformState& state, const Request& request, const Scheduler& after) {
    const std::string_view path = path_of(sv(request.target()));
    if (request.method() == http::verb::get && path == "/__sim/requests")
        return reply(request, http::status::ok, "application/json",
                     state.requests().dump(-1, ' ', false, json::error_handler_t::replace));
    if (request.method() == http::verb::get && path == "/") return login_page(state, request);
    if (request.method() == http::verb::post && path == "/api/auth/login") return login(state, request);
    if (request.method() == http::verb::post && path == "/api/accounts/switch")
        return switch_account(state, request);
    if (auto endpoint = trading_endpoint(state, request, after)) return std::move(*endpoint);
    return reply(request, http::status::not_found, "application/json",
                 R"({"errorCode":"NOT_FOUND","description":"no such endpoint in qvdesk-sim"})");
}

}  // namespace qvdesk::sim::dxtrade
